// Values to and from sd-bus messages.
#include <fcntl.h>

#include <cstring>
#include <string>

#include <fmt/format.h>

#include "base/dbus/internal.h"

namespace sonavel::base::dbus::internal {
namespace {

// AppendItems and AppendOne call each other, one level of nesting per round, so one of them has to
// be declared first.
Result<void> AppendOne(sd_bus_message* m, const Value& v);

// Separate from AppendNumber because sd_bus_message_append_basic takes the character pointer
// itself for texts, but a pointer to the value for numbers. The errno-style result lets AppendOne
// handle both kinds of failure in one place.
int AppendText(sd_bus_message* m, char kind, const std::string& s) {
  // D-Bus texts cannot hold NUL; the C API would cut the text there.
  if (s.find('\0') != std::string::npos) return -EINVAL;
  return sd_bus_message_append_basic(m, kind, s.c_str());
}

// T must have exactly the width sd-bus expects for `kind`, since the library reads that many bytes
// through the pointer. This is why the callers cast before they pass a value.
template <class T>
int AppendNumber(sd_bus_message* m, char kind, T x) {
  return sd_bus_message_append_basic(m, kind, &x);
}

// `inside` is the signature of the contents without the container's own brackets or leading 'a'.
// Items go through AppendOne, so containers may nest. An error returns with the container still
// open, which leaves the message unfit to send; the callers of AppendValues then drop it.
Result<void> AppendItems(sd_bus_message* m, char container, const std::string& inside,
                         const Value& v) {
  int r = sd_bus_message_open_container(m, container, inside.c_str());
  if (r < 0) return LibError("append " + v.Type(), r);
  for (const Value& item : v.Items()) SONAVEL_RETURN_IF_ERROR(AppendOne(m, item));
  r = sd_bus_message_close_container(m);
  if (r < 0) return LibError("append " + v.Type(), r);
  return Ok();
}

Result<void> AppendOne(sd_bus_message* m, const Value& v) {
  const std::string& t = v.Type();
  int r = 0;
  switch (v.Kind()) {
    case 'y':
      r = AppendNumber(m, 'y', static_cast<uint8_t>(v.AsUint()));
      break;
    case 'b':
      // sd-bus takes a boolean through a pointer to int, so a one-byte bool must be widened first.
      r = AppendNumber(m, 'b', static_cast<int>(v.AsBool()));
      break;
    case 'n':
      r = AppendNumber(m, 'n', static_cast<int16_t>(v.AsInt()));
      break;
    case 'q':
      r = AppendNumber(m, 'q', static_cast<uint16_t>(v.AsUint()));
      break;
    case 'i':
      r = AppendNumber(m, 'i', static_cast<int32_t>(v.AsInt()));
      break;
    case 'u':
      r = AppendNumber(m, 'u', static_cast<uint32_t>(v.AsUint()));
      break;
    case 'x':
      r = AppendNumber(m, 'x', v.AsInt());
      break;
    case 't':
      r = AppendNumber(m, 't', v.AsUint());
      break;
    case 'd':
      r = AppendNumber(m, 'd', v.AsDouble());
      break;
    case 'h':
      r = AppendNumber(m, 'h', v.AsFd());
      break;
    case 's':
    case 'o':
    case 'g':
      r = AppendText(m, v.Kind(), v.AsString());
      break;
    case 'v':
      // A variant's contents signature is the type of the value inside it, so a variant holding a
      // string opens with "s".
      return AppendItems(m, 'v', v.Inner().Type(), v);
    case '(':
      // The type text carries the brackets, but sd-bus wants the kind 'r' and only the members:
      // "(is)" has size 4, and substr(1, 2) gives "is". Dictionary entries work the same way with
      // 'e', so "{sv}" gives "sv".
      return AppendItems(m, 'r', t.substr(1, t.size() - 2), v);
    case '{':
      return AppendItems(m, 'e', t.substr(1, t.size() - 2), v);
    case 'a':
      // Byte arrays go in as one block instead of one AppendOne call per byte. Other arrays drop
      // the leading 'a' to get the element type, so "a{sv}" opens with "{sv}".
      if (t == "ay") {
        std::string_view b = v.AsBytes();
        r = sd_bus_message_append_array(m, 'y', b.data(), b.size());
        break;
      }
      return AppendItems(m, 'a', t.substr(1), v);
    default:
      return Errorf("{}: {}", ErrBadValue, "empty value");
  }
  if (r < 0) return Errorf("{}: {} {}: {}", ErrBadValue, t, v.DebugString(), std::strerror(-r));
  return Ok();
}

// Declared ahead because reading is recursive too: ReadInto calls ReadOne, which calls
// ReadContainer for nested types, which calls ReadInto for the contents.
Result<void> ReadInto(sd_bus_message* m, std::vector<Value>& out);

// T must match the width sd-bus writes for `kind`; a boolean therefore needs int. For the text
// kinds T is const char*, and the result points into the message, so it is good only as long as
// the message is.
template <class T>
Result<T> ReadNumber(sd_bus_message* m, char kind) {
  T x{};
  int r = sd_bus_message_read_basic(m, kind, &x);
  if (r < 0) return LibError("read message", r);
  return x;
}

Result<Value> ReadContainer(sd_bus_message* m, char kind, const char* contents) {
  int r = sd_bus_message_enter_container(m, kind, contents);
  if (r < 0) return LibError("read message", r);
  std::vector<Value> items;
  // ReadInto stops at the end of the container just entered, not at the end of the message. sd-bus
  // refuses to leave a container that still has unread items, so everything must be read before
  // the exit below.
  SONAVEL_RETURN_IF_ERROR(ReadInto(m, items));
  r = sd_bus_message_exit_container(m);
  if (r < 0) return LibError("read message", r);
  switch (kind) {
    case 'a':
      // The element type comes from `contents` and not from the items, so an empty array keeps its
      // type: an "as" without elements still yields an array of "s".
      return Value::Array(contents, std::move(items));
    case 'r':
      return Value::Struct(std::move(items));
    case 'v':
      if (items.size() != 1) return LibError("read variant", -EBADMSG);
      return Value::Variant(std::move(items[0]));
    // Only 'e' gets here, since ReadOne passes no kinds other than 'a', 'v', 'r' and 'e'. An entry
    // is a key and a value, in that order.
    default:
      if (items.size() != 2) return LibError("read dictionary entry", -EBADMSG);
      return Value::DictEntry(std::move(items[0]), std::move(items[1]));
  }
}

// Consumes exactly one complete value from the message. ReadInto relies on this: a kind that
// returned success without reading would make its loop peek at the same value again.
Result<Value> ReadOne(sd_bus_message* m, char kind, const char* contents) {
  switch (kind) {
    case 'y': {
      SONAVEL_ASSIGN_OR_RETURN(uint8_t x, ReadNumber<uint8_t>(m, kind));
      return Value::Byte(x);
    }
    case 'b': {
      SONAVEL_ASSIGN_OR_RETURN(int x, ReadNumber<int>(m, kind));
      return Value::Bool(x != 0);
    }
    case 'n': {
      SONAVEL_ASSIGN_OR_RETURN(int16_t x, ReadNumber<int16_t>(m, kind));
      return Value::Int16(x);
    }
    case 'q': {
      SONAVEL_ASSIGN_OR_RETURN(uint16_t x, ReadNumber<uint16_t>(m, kind));
      return Value::Uint16(x);
    }
    case 'i': {
      SONAVEL_ASSIGN_OR_RETURN(int32_t x, ReadNumber<int32_t>(m, kind));
      return Value::Int32(x);
    }
    case 'u': {
      SONAVEL_ASSIGN_OR_RETURN(uint32_t x, ReadNumber<uint32_t>(m, kind));
      return Value::Uint32(x);
    }
    case 'x': {
      SONAVEL_ASSIGN_OR_RETURN(int64_t x, ReadNumber<int64_t>(m, kind));
      return Value::Int64(x);
    }
    case 't': {
      SONAVEL_ASSIGN_OR_RETURN(uint64_t x, ReadNumber<uint64_t>(m, kind));
      return Value::Uint64(x);
    }
    case 'd': {
      SONAVEL_ASSIGN_OR_RETURN(double x, ReadNumber<double>(m, kind));
      return Value::Double(x);
    }
    case 's':
    case 'o':
    case 'g': {
      SONAVEL_ASSIGN_OR_RETURN(const char* x, ReadNumber<const char*>(m, kind));
      // Copied into a string here because x points into the message's own memory.
      std::string s = x ? x : "";
      return kind == 's'   ? Value::String(std::move(s))
             : kind == 'o' ? Value::ObjectPath(std::move(s))
                           : Value::Signature(std::move(s));
    }
    case 'h': {
      // The message owns the descriptor it carries; keep a copy of our own.
      SONAVEL_ASSIGN_OR_RETURN(int fd, ReadNumber<int>(m, kind));
      // The lowest number allowed is 3, so the copy never takes the place of standard input,
      // output or error, even if one of them is closed. The close-on-exec flag keeps it out of
      // programs started later.
      int own = fcntl(fd, F_DUPFD_CLOEXEC, 3);
      if (own < 0) return LibError("read file descriptor", -errno);
      return Value::UnixFd(files::Fd(own));
    }
    case 'a':
      if (std::strcmp(contents, "y") == 0) {
        const void* p = nullptr;
        size_t n = 0;
        int r = sd_bus_message_read_array(m, 'y', &p, &n);
        if (r < 0) return LibError("read message", r);
        return Value::Bytes(std::string_view(static_cast<const char*>(p), n));
      }
      return ReadContainer(m, 'a', contents);
    case 'v':
    case 'r':
    case 'e':
      return ReadContainer(m, kind, contents);
    default:
      // The kind is printed as a number because it may not be a printable character; 'z' would
      // show as 122.
      return LibError(fmt::format("read type {}", int(kind)), -EBADMSG);
  }
}

// Reads values until the peek returns 0, which means the end of the innermost open container, or
// of the message when none is open. On an error, `out` keeps the values read so far.
Result<void> ReadInto(sd_bus_message* m, std::vector<Value>& out) {
  for (;;) {
    char kind = 0;
    const char* contents = nullptr;
    int r = sd_bus_message_peek_type(m, &kind, &contents);
    if (r < 0) return LibError("read message", r);
    if (r == 0) return Ok();
    SONAVEL_ASSIGN_OR_RETURN(Value v, ReadOne(m, kind, contents));
    out.push_back(std::move(v));
  }
}

std::string OrEmpty(const char* s) { return s ? s : ""; }

}  // namespace

// Takes an error code of either sign: sd-bus returns negative errno values, while strerror wants
// positive ones. Both -22 and 22 give the text for EINVAL.
Error LibError(std::string_view op, int r) {
  return Error::New(fmt::format("dbus: {}: {}", op, std::strerror(r < 0 ? -r : r)));
}

Result<void> AppendValues(sd_bus_message* m, const std::vector<Value>& values) {
  // All values are checked before the first one is appended, so a value that fails its check
  // leaves the message untouched. A failure in the second loop can leave it half filled, and the
  // caller must then discard it.
  for (const Value& v : values) SONAVEL_RETURN_IF_ERROR(v.Check());
  for (const Value& v : values) SONAVEL_RETURN_IF_ERROR(AppendOne(m, v));
  return Ok();
}

Result<Message> ReadMessage(sd_bus_message* m) {
  Message out;
  uint8_t type = 0;
  int r = sd_bus_message_get_type(m, &type);
  if (r < 0) return LibError("read message", r);
  switch (type) {
    case SD_BUS_MESSAGE_METHOD_CALL:
      out.type = MessageType::kMethodCall;
      break;
    case SD_BUS_MESSAGE_METHOD_RETURN:
      out.type = MessageType::kMethodReturn;
      break;
    case SD_BUS_MESSAGE_METHOD_ERROR:
      out.type = MessageType::kError;
      break;
    // Any type not named above counts as a signal too.
    default:
      out.type = MessageType::kSignal;
      break;
  }
  out.sender = OrEmpty(sd_bus_message_get_sender(m));
  out.destination = OrEmpty(sd_bus_message_get_destination(m));
  out.path = OrEmpty(sd_bus_message_get_path(m));
  out.interface = OrEmpty(sd_bus_message_get_interface(m));
  out.member = OrEmpty(sd_bus_message_get_member(m));
  // The 1 asks for the signature of the whole message instead of that of the container being read.
  out.signature = OrEmpty(sd_bus_message_get_signature(m, 1));
  if (const sd_bus_error* e = sd_bus_message_get_error(m)) {
    out.errorName = OrEmpty(e->name);
    out.errorMessage = OrEmpty(e->message);
  }
  // Goes back to the very start of the message, out of any open container, so the arguments are
  // read in full even if something has already read part of them.
  r = sd_bus_message_rewind(m, 1);
  if (r < 0) return LibError("read message", r);
  SONAVEL_RETURN_IF_ERROR(ReadInto(m, out.args));
  return out;
}

}  // namespace sonavel::base::dbus::internal
