// Test helper: matches a result or error holding the protocol Error {kind, rule}.
//
//   EXPECT_THAT(CheckModule(bytes), IsRefusal("module", "W5"));
#pragma once

#include <gmock/gmock.h>

#include "pluginruntime/error.h"
#include "testing/matchers.h"

namespace sonavel::pluginruntime {

MATCHER_P2(IsRefusal, kind, rule,
           std::string(negation ? "isn't" : "is") + " the refusal {" + kind + ", " + rule + "}") {
  const base::Error* e = testing::internal::ErrorOf(arg);
  if (!e) {
    *result_listener << "is ok";
    return false;
  }
  const Error* p = AsError(*e);
  if (!p) {
    *result_listener << "error without a protocol refusal: " << e->Text();
    return false;
  }
  *result_listener << "error: " << e->Text();
  return p->Kind == kind && p->Rule == rule;
}

}  // namespace sonavel::pluginruntime
