/*
 * Decides whether a push body is acceptable, going from cheap checks on the whole text to the
 * rules of each operation. After the byte scan and the strict parse, the envelope is split into
 * raw member texts, and each operation goes either to the favorite rules here or to parseKindOp.
 * The first operation that fails ends the run, and its ID is then read leniently so that the
 * caller can tell which one it was. The strict pass must come first, because the lenient reader
 * accepts repeated names and replaces bad strings.
 */
#include "contracts/account-sync/push.h"

#include "base/json/decode.h"
#include "base/json/scan.h"
#include "base/utf8.h"
#include "contracts/account-sync/records.h"

namespace sonavel::contracts::accountsync {

namespace {

// Reads the first four characters and ignores what follows; both letter cases count, so "d83d" and
// "D83D" give 0xD83D. Fewer than four characters or a non-hex one gives nullopt.
std::optional<unsigned> Hex4(std::string_view s) {
  if (s.size() < 4) return std::nullopt;
  unsigned v = 0;
  for (char c : s.substr(0, 4)) {
    v <<= 4;
    if (c >= '0' && c <= '9') {
      v |= static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      v |= static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      v |= static_cast<unsigned>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
  }
  return v;
}

// The strict pass: one value, nesting at most 64 deep, member names unique
// after case folding, nothing after it.
bool StrictPass(std::string_view body) {
  base::json::ParseOptions o;
  o.maxBytes = kMaxPushBytes;
  o.maxDepth = 64;
  // A value takes at least one byte, so this limit cannot refuse a body that the byte limit lets
  // through.
  o.maxValues = kMaxPushBytes;
  o.duplicates = base::json::Duplicates::kRefuseFolded;
  return base::json::Validate(body, o).has_value();
}

// A text member read as a general decoder reads a record field: the exact
// name first, else one that differs only in letter case.
std::optional<std::string> RecordText(std::string_view raw, std::string_view name) {
  base::json::ParseOptions o;
  o.duplicates = base::json::Duplicates::kAllow;
  o.strings = base::json::StringMode::kReplace;
  o.maxDepth = 10000;
  auto doc = base::json::Parse(raw, o);
  if (!doc) return std::nullopt;
  // A null record and an absent or null member all read as an empty text; nullopt is kept for text
  // that cannot be read as such a record.
  if (doc->Root().IsNull()) return std::string();
  base::json::ObjectReader r(doc->Root(), {.unknown = base::json::Unknown::kIgnore,
                                           .match = base::json::Match::kFold,
                                           .repeated = base::json::Repeated::kLastWins,
                                           .nulls = base::json::Nulls::kAsAbsent});
  std::string out;
  r.Optional(name, out);
  if (!r.Finish()) return std::nullopt;
  return out;
}

// False means a bad neighbour. A JSON null returns true and leaves out unset, which lets the
// caller tell "no neighbour" from an error.
bool Neighbour(std::string_view raw, std::optional<std::string>& out) {
  if (trimJSONSpace(raw) == "null") return true;
  auto s = str(raw);
  if (!s || !favoriteKey(*s)) return false;
  out = std::move(s);
  return true;
}

bool FavoritePayload(const std::string& type, const std::string& key, const std::string& payload) {
  if (type == "create" || type == "restore") {
    auto p = object(payload, {"stationID", "customName"});
    if (!p || !p->contains("stationID")) return false;
    auto station = str(p->at("stationID"));
    // Ties the payload to the record: station "st_1" is accepted only under the key "fav:st_1".
    if (!station || "fav:" + *station != key) return false;
    auto name = p->find("customName");
    return name == p->end() || validName(name->second);
  }
  if (type == "patch") {
    auto p = object(payload, {"fieldMask", "values"});
    // Only two names are allowed, so a size of two means that both are present and the at() calls
    // below find them.
    if (!p || p->size() != 2) return false;
    auto mask = array(p->at("fieldMask"));
    // A mask entry that is not a string gives nullopt, which also differs from "customName" and is
    // refused.
    if (!mask || mask->size() != 1 || str((*mask)[0]) != "customName") return false;
    auto values = object(p->at("values"), {"customName"});
    return values && values->size() == 1 && validName(values->at("customName"));
  }
  if (type == "move") {
    auto p = object(payload, {"after", "before"});
    if (!p || p->size() != 2) return false;
    std::optional<std::string> after, before;
    if (!Neighbour(p->at("after"), after) || !Neighbour(p->at("before"), before)) return false;
    // An unset neighbour never equals the key, so null passes here. The next line compares the
    // neighbours only when both are set, so two nulls are allowed.
    if (after == key || before == key) return false;
    return !(after && before && *after == *before);
  }
  if (type == "delete") {
    return object(payload, std::initializer_list<std::string_view>{}).has_value();
  }
  return false;
}

bool FavoriteOp(std::string_view operation) {
  auto m = object(operation,
                  {"operationID", "type", "namespace", "kind", "key", "baseVersion", "payload"});
  if (!m) return false;
  // baseVersion is missing from this list because its need depends on the type, settled further
  // down. The at() calls rely on this loop having passed.
  for (const char* name : {"operationID", "type", "namespace", "kind", "key", "payload"}) {
    if (!m->contains(name)) return false;
  }
  auto id = str(m->at("operationID"));
  auto type = str(m->at("type"));
  auto ns = str(m->at("namespace"));
  auto kind = str(m->at("kind"));
  auto key = str(m->at("key"));
  if (!id || !type || !ns || !kind || !key) return false;
  if (!validFlake("sop", *id)) return false;
  if (*ns != "shared" || *kind != "favorite" || !favoriteKey(*key)) return false;
  const std::string& payload = m->at("payload");
  if (payload.size() > kMaxOperationBytes) return false;
  auto base = m->find("baseVersion");
  const bool hasBase = base != m->end();
  if (hasBase) {
    auto v = str(base->second);
    if (!v || !positiveVersion(*v)) return false;
  }
  // A create must have no base version, while restore, patch and delete must have one. A move may
  // come with or without it.
  if (*type == "create" && hasBase) return false;
  if ((*type == "restore" || *type == "patch" || *type == "delete") && !hasBase) return false;
  return FavoritePayload(*type, *key, payload);
}

bool OperationValid(std::string_view family, std::string_view operation) {
  auto kind = RecordText(operation, "kind");
  // A kind that cannot be read as text also goes to FavoriteOp, which refuses it because it needs
  // a string there.
  if (!kind || *kind == "favorite") return FavoriteOp(operation);
  return parseKindOp(family, operation);
}

// Also runs for an operation refused for its size alone, so an oversized one can still be named.
base::Error OperationFailure(std::string_view operation) {
  auto id = RecordText(operation, "operationID");
  if (!id || !validFlake("sop", *id)) return ErrInvalidPush;
  return base::Error::Of(OperationError{std::move(*id)});
}

}  // namespace

bool validSurrogates(std::string_view b) {
  bool inString = false;
  for (size_t i = 0; i < b.size(); ++i) {
    const char c = b[i];
    if (!inString) {
      inString = c == '"';
      continue;
    }
    if (c == '"') {
      inString = false;
      continue;
    }
    if (c != '\\') continue;
    if (i + 1 >= b.size()) return false;
    if (b[i + 1] != 'u') {
      ++i;
      continue;
    }
    auto v = Hex4(b.substr(i + 2));
    if (!v || (*v >= 0xDC00 && *v <= 0xDFFF)) return false;
    if (*v < 0xD800 || *v > 0xDBFF) {
      i += 5;
      continue;
    }
    if (b.substr(i + 6, 2) != "\\u") return false;
    auto low = Hex4(b.substr(i + 8));
    if (!low || *low < 0xDC00 || *low > 0xDFFF) return false;
    i += 11;
  }
  return !inString;
}

base::Result<void> ValidatePush(std::string_view body) {
  // The size is tested before the UTF-8 scan, so an oversized body is refused without being read.
  if (body.empty() || body.size() > kMaxPushBytes || !base::utf8::Valid(body)) {
    return ErrInvalidPush;
  }
  if (!validSurrogates(body) || !StrictPass(body)) return ErrInvalidPush;
  auto env = object(
      body, {"protocolVersion", "platformFamily", "operations", "streamEpoch", "analyticsConsent"});
  if (!env || !env->contains("protocolVersion") || !env->contains("platformFamily") ||
      !env->contains("operations")) {
    return ErrInvalidPush;
  }
  // Compares the raw text, so 1.0, 1e0 and "1" are all refused although a number parser would
  // equate the first two with 1.
  if (env->at("protocolVersion") != "1") return ErrInvalidPush;
  if (auto epoch = env->find("streamEpoch"); epoch != env->end()) {
    auto v = str(epoch->second);
    if (!v || !positiveVersion(*v)) return ErrInvalidPush;
  }
  if (auto consent = env->find("analyticsConsent"); consent != env->end()) {
    if (consent->second != "true" && consent->second != "false") return ErrInvalidPush;
  }
  auto family = str(env->at("platformFamily"));
  if (!family || !IsPlatformFamily(*family)) return ErrInvalidPush;
  auto ops = array(env->at("operations"));
  if (!ops || ops->empty() || ops->size() > kMaxOperations) return ErrInvalidPush;
  for (const std::string& op : *ops) {
    if (op.size() > kMaxOperationBytes || !OperationValid(*family, op)) {
      return OperationFailure(op);
    }
  }
  return base::Ok();
}

}  // namespace sonavel::contracts::accountsync
