// File dialogs through the desktop portal (org.freedesktop.portal.FileChooser,
// whose answer comes as a Response signal on a request object), with zenity
// where no portal runs.
#include <langinfo.h>
#include <locale.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "base/dbus/signal_queue.h"
#include "base/process/process.h"
#include "framework/app/application.h"
#include "framework/dialogs/dialogs.h"

namespace sonavel::framework::dialogs {

namespace dbus = base::dbus;
namespace process = base::process;
using dbus::Value;

namespace internal {
base::Result<MessageAnswer> RunMessageBox(app::Application& a, const MessageBox& box,
                                          const std::string& appName,
                                          const std::function<void(bool)>& onBox);
}

namespace {

constexpr char kPortal[] = "org.freedesktop.portal.Desktop";
constexpr char kPortalPath[] = "/org/freedesktop/portal/desktop";
constexpr char kChooser[] = "org.freedesktop.portal.FileChooser";

// Makes the portal handle token differ for each request of this process; atomic because dialogs
// may be asked for from several threads at once.
std::atomic<uint64_t> tokenCounter{0};

// zenity reads its arguments in the character set of its locale: where that
// locale is missing or not UTF-8 (LANG unset or "C", a language whose locale
// is not installed) GTK refuses a title with a letter outside ASCII ("This
// option is not available") and no dialog opens. zenity then runs under
// C.UTF-8, which every glibc system has; where the locale is a working UTF-8
// one the child keeps it, so zenity's own buttons stay in the user's language.
std::optional<std::vector<std::string>> ZenityEnvironment() {
  // The empty name takes the locale from the environment, without changing the process's own
  // locale. A null result means that locale is not installed, and control falls through to the
  // C.UTF-8 environment.
  if (locale_t l = newlocale(LC_ALL_MASK, "", locale_t(0))) {
    bool utf8 = std::string_view(nl_langinfo_l(CODESET, l)) == "UTF-8";
    // Freed only after the comparison, because the codeset string may live inside the locale
    // object.
    freelocale(l);
    if (utf8) return std::nullopt;
  }
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    // LC_ALL outranks LANG and the other LC_ variables, so those can stay as they are. An
    // inherited LC_ALL is dropped so that the list holds just the one added below.
    if (!entry.starts_with("LC_ALL=")) env.emplace_back(entry);
  }
  env.emplace_back("LC_ALL=C.UTF-8");
  return env;
}

// Gives 0 to 15 for a hexadecimal digit of either case, for example 10 for 'A', and -1 for other
// characters. The cast to unsigned char matters because tolower is undefined for negative values.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = char(std::tolower(static_cast<unsigned char>(c)));
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Builds the portal's filter list. A filter "Audio" with mp3 and ogg becomes ("Audio", [(0,
// "*.mp3"), (0, "*.ogg")]), where 0 marks a glob pattern rather than a MIME type. Extensions are
// therefore expected without their dot.
Value Filters(const std::vector<FileFilter>& filters) {
  std::vector<Value> list;
  for (const FileFilter& f : filters) {
    std::vector<Value> globs;
    for (const std::string& e : f.extensions) {
      globs.push_back(Value::Struct({Value::Uint32(0), Value::String("*." + e)}));
    }
    list.push_back(Value::Struct({Value::String(f.name), Value::Array("(us)", std::move(globs))}));
  }
  return Value::Array("(sa(us))", std::move(list));
}

// The path as the portal wants a folder: bytes ending in a zero byte.
Value FolderBytes(const std::string& folder) { return Value::Bytes(folder + std::string(1, '\0')); }

std::string Sanitize(std::string s) {
  // zenity's filter syntax uses "|" between the name and the patterns.
  std::erase(s, '|');
  return s;
}

// Writes one argument per filter, such as "--file-filter=Audio | *.mp3 *.ogg".
std::vector<std::string> ZenityFilters(const std::vector<FileFilter>& filters) {
  std::vector<std::string> out;
  for (const FileFilter& f : filters) {
    std::string arg = "--file-filter=" + Sanitize(f.name) + " |";
    for (const std::string& e : f.extensions) arg += " *." + Sanitize(e);
    out.push_back(arg);
  }
  return out;
}

class DesktopDialogs final : public Dialogs {
 public:
  explicit DesktopDialogs(Options o) : o_(std::move(o)) {}

  // Same box as Ask, but the check box state is dropped and just the button index is returned.
  base::Result<int> Message(const MessageBox& m) override {
    if (!o_.app) return base::Error::New("dialogs: no application for message boxes");
    SONAVEL_ASSIGN_OR_RETURN(MessageAnswer a,
                             internal::RunMessageBox(*o_.app, m, o_.appName, o_.onBox));
    return a.button;
  }

  base::Result<MessageAnswer> Ask(const MessageBox& m) override {
    if (!o_.app) return base::Error::New("dialogs: no application for message boxes");
    return internal::RunMessageBox(*o_.app, m, o_.appName, o_.onBox);
  }

  // Blocks the calling task until the user answers. An empty list is a valid result and means that
  // nothing was chosen; zenity is tried only when Portal gives nullopt.
  base::Result<std::vector<std::string>> OpenFiles(const OpenOptions& o) override {
    SONAVEL_RETURN_IF_ERROR(NotOnUi());
    std::vector<std::pair<std::string, Value>> opts = {{"multiple", Value::Bool(o.multiple)},
                                                       {"directory", Value::Bool(o.directory)}};
    if (!o.filters.empty()) opts.push_back({"filters", Filters(o.filters)});
    if (!o.folder.empty()) opts.push_back({"current_folder", FolderBytes(o.folder)});
    if (auto r = Portal("OpenFile", o.title, std::move(opts))) return std::move(*r);
    return Zenity(ZenityOpenArgs(o));
  }

  base::Result<std::string> SaveFile(const SaveOptions& o) override {
    SONAVEL_RETURN_IF_ERROR(NotOnUi());
    std::vector<std::pair<std::string, Value>> opts;
    if (!o.suggestedName.empty()) opts.push_back({"current_name", Value::String(o.suggestedName)});
    if (!o.filters.empty()) opts.push_back({"filters", Filters(o.filters)});
    if (!o.folder.empty()) opts.push_back({"current_folder", FolderBytes(o.folder)});
    std::vector<std::string> paths;
    if (auto r = Portal("SaveFile", o.title, std::move(opts))) {
      paths = std::move(*r);
    } else {
      SONAVEL_ASSIGN_OR_RETURN(paths, Zenity(ZenitySaveArgs(o)));
    }
    // A cancelled dialog comes back as an empty string, not as an error.
    return paths.empty() ? std::string() : paths[0];
  }

 private:
  // The dialogs wait for the user, which would freeze the windows if done on the UI thread.
  // Without an application there is no such thread to check against, and the call goes ahead.
  base::Result<void> NotOnUi() const {
    if (o_.app && o_.app->OnUiThread()) return ErrUiThread;
    return base::Ok();
  }

  // nullopt: no portal here (the fallback takes over).
  std::optional<std::vector<std::string>> Portal(const char* method, const std::string& title,
                                                 std::vector<std::pair<std::string, Value>> opts);
  base::Result<std::vector<std::string>> Zenity(std::vector<std::string> args);

  Options o_;
};

std::optional<std::vector<std::string>> DesktopDialogs::Portal(
    const char* method, const std::string& title, std::vector<std::pair<std::string, Value>> opts) {
  if (!o_.session) return std::nullopt;
  const dbus::Connection& bus = *o_.session;
  // Asks who owns the portal's name. The unique name is needed below because signals carry it as
  // their sender, and an error here means that no portal is running, so the caller falls back.
  auto owner = bus.Call({.destination = "org.freedesktop.DBus",
                         .path = "/org/freedesktop/DBus",
                         .interface = "org.freedesktop.DBus",
                         .member = "GetNameOwner",
                         .args = {Value::String(kPortal)},
                         .timeout = std::chrono::seconds(5)});
  if (!owner || owner->signature != "s") return std::nullopt;
  // The request object's path is known before the call, so the answer
  // cannot slip past us.
  std::string token = fmt::format("sonavel{}_{}", getpid(), ++tokenCounter);
  // The request path follows the portal's convention: the unique name without its colon and with
  // dots as underscores. For ":1.42", process 900 and the first request it ends in
  // "/request/1_42/sonavel900_1".
  std::string sender = bus.UniqueName().substr(1);
  std::replace(sender.begin(), sender.end(), '.', '_');
  std::string path = fmt::format("{}/request/{}/{}", kPortalPath, sender, token);
  auto q = dbus::SignalQueue::Start(bus,
                                    {.sender = owner->args[0].AsString(),
                                     .path = path,
                                     .interface = "org.freedesktop.portal.Request",
                                     .member = "Response"},
                                    4);
  if (!q) return std::nullopt;
  // Has to be the token used in the path above, since the portal names the request object after
  // it; with another one the loop below would listen on the wrong path.
  opts.push_back({"handle_token", Value::String(token)});
  opts.push_back({"modal", Value::Bool(true)});
  // The 30 seconds limit just the reply that hands over the request object, not the time the user
  // takes to choose.
  auto r = bus.Call(
      {.destination = kPortal,
       .path = kPortalPath,
       .interface = kChooser,
       .member = method,
       .args = {Value::String(""), Value::String(title), Value::VariantMap(std::move(opts))},
       .timeout = std::chrono::seconds(30)});
  if (!r || r->signature != "o") return std::nullopt;
  for (;;) {
    auto s = (*q)->Next(std::chrono::steady_clock::now() + std::chrono::hours(1));
    if (!s) return std::nullopt;  // the bus went away
    // A wait that ends without a message starts over, so a dialog may stay open for longer than
    // the hour.
    if (!*s) continue;
    const dbus::Message& m = **s;
    // Checked before the arguments are indexed, so that args[0] and args[1] exist with the
    // expected types.
    if (m.signature != "ua{sv}") continue;
    std::vector<std::string> paths;
    // Response code 0 means the user confirmed. For other codes the list stays empty but is still
    // returned as an answer, so a cancelled portal dialog does not bring up a zenity one.
    if (m.args[0].AsUint() == 0) {
      if (const Value* uris = m.args[1].Find("uris")) {
        for (const std::string& u : uris->Inner().AsStrings()) {
          // URIs that do not name a local path decode to an empty string and are left out.
          if (std::string p = PathFromFileURI(u); !p.empty()) paths.push_back(p);
        }
      }
    }
    return paths;
  }
}

// Runs zenity to its end and splits what it printed into one path per line. The program name goes
// in front, so callers pass options only.
base::Result<std::vector<std::string>> DesktopDialogs::Zenity(std::vector<std::string> args) {
  args.insert(args.begin(), o_.zenity);
  auto out = process::Run({.argv = args,
                           .env = ZenityEnvironment(),
                           .out = process::Stdio::kPipe,
                           .err = process::Stdio::kNull},
                          {.maxOutput = 1 << 20});
  if (!out) {
    // A missing zenity gets its own error, so callers can tell "no dialog available" from a dialog
    // that failed.
    if (base::Is(out.error(), process::ErrNotFound)) return ErrUnavailable;
    return out.error();
  }
  // zenity exits with 1 when the user cancels, so this must come before the general failure check.
  if (out->status.exited && out->status.code == 1) return std::vector<std::string>{};
  if (!out->status.Success()) {
    return base::Errorf("dialogs: zenity: {}", out->status.Text());
  }
  std::vector<std::string> paths;
  std::string_view text = out->out;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // Skips empty lines, so the newline that ends the output does not add an empty path.
    if (!line.empty()) paths.emplace_back(line);
    text = nl == text.npos ? std::string_view() : text.substr(nl + 1);
  }
  return paths;
}

}  // namespace

std::string PathFromFileURI(std::string_view uri) {
  constexpr std::string_view kFile = "file://";
  if (!uri.starts_with(kFile)) return "";
  uri.remove_prefix(kFile.size());
  // Removes 9 of the 10 characters matched, keeping the slash that starts the path.
  if (uri.starts_with("localhost/")) uri.remove_prefix(9);
  if (!uri.starts_with("/")) return "";
  std::string out;
  for (size_t i = 0; i < uri.size(); ++i) {
    if (uri[i] != '%') {
      out += uri[i];
      continue;
    }
    // Both digits must lie inside the string: "%4" at the end is refused, "%41" at the end passes.
    if (i + 2 >= uri.size()) return "";
    int hi = HexValue(uri[i + 1]), lo = HexValue(uri[i + 2]);
    // "%00" is refused too, as a zero byte would cut the path short in C calls.
    if (hi < 0 || lo < 0 || (hi == 0 && lo == 0)) return "";
    out += char(hi * 16 + lo);
    i += 2;
  }
  return out;
}

std::vector<std::string> ZenityOpenArgs(const OpenOptions& o) {
  std::vector<std::string> a = {"--file-selection"};
  if (!o.title.empty()) a.push_back("--title=" + o.title);
  // The newline separator replaces zenity's default "|" and is what Zenity splits the output on.
  if (o.multiple) a.insert(a.end(), {"--multiple", "--separator=\n"});
  if (o.directory) a.push_back("--directory");
  // The trailing slash makes the dialog open inside the folder instead of selecting it in its
  // parent.
  if (!o.folder.empty()) a.push_back("--filename=" + o.folder + "/");
  for (std::string& f : ZenityFilters(o.filters)) a.push_back(std::move(f));
  return a;
}

std::vector<std::string> ZenitySaveArgs(const SaveOptions& o) {
  std::vector<std::string> a = {"--file-selection", "--save", "--confirm-overwrite"};
  if (!o.title.empty()) a.push_back("--title=" + o.title);
  if (!o.folder.empty() || !o.suggestedName.empty()) {
    std::string name = o.suggestedName;
    // A slash in the suggested name would read as a directory, so "AC/DC" becomes "AC_DC".
    std::replace(name.begin(), name.end(), '/', '_');
    // With a folder but no name this ends in a slash, which sets just the starting folder.
    a.push_back("--filename=" + (o.folder.empty() ? "" : o.folder + "/") + name);
  }
  for (std::string& f : ZenityFilters(o.filters)) a.push_back(std::move(f));
  return a;
}

std::unique_ptr<Dialogs> NewDesktopDialogs(Options o) {
  return std::make_unique<DesktopDialogs>(std::move(o));
}

}  // namespace sonavel::framework::dialogs
