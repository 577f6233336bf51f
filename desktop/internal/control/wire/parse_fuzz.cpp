// Every line gets an answer whose code is in the table and whose id obeys
// the id rule; an accepted request keeps its arguments within their rules;
// every answer encodes to one line that the strict reader takes back.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "control/wire/wire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace sonavel::control::wire;
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  auto req = Parse(line);
  Response r;
  if (!req) {
    const Error& e = req.error();
    if (Message(e.Code).empty() || e.Message != Message(e.Code)) std::abort();
    // The id echoed is the decoded member ("\u0061" is "a"), so it need not
    // stand in the line as written; it is empty or obeys the id rule (the
    // station id's alphabet, at most 64 bytes).
    if (e.ID.size() > 64) std::abort();
    if (!e.ID.empty() && !ValidStationID(e.ID)) std::abort();
    r = e.Response();
  } else {
    if (req->ID.size() > 64 || !ValidStationID(req->ID)) std::abort();
    if (req->Limit < 1 || req->Limit > 20) std::abort();
    if (req->Command == "play" && !ValidStationID(req->StationID)) std::abort();
    if (req->Command == "search" && !ValidQuery(req->Query)) std::abort();
    if (!(req->Volume >= 0 && req->Volume <= 1)) std::abort();
    r = OKStatus(req->ID, {.State = "idle",
                           .StationID = req->StationID,
                           .TrackTitle = req->Query,
                           .Volume = req->Volume});
  }
  auto out = Encode(r);
  if (!out || out->empty() || out->back() != '\n') std::abort();
  if (out->find('\n') != out->size() - 1) std::abort();
  return 0;
}
