/*
 * Writes desktop entries for a URL scheme and for start at login, and hands addresses and paths to
 * the user's opener program. Both kinds of entry come from DesktopFileText, which checks its input
 * before it returns any text, so a bad entry never reaches the disk. Registration writes the file
 * first and then runs the tools that refer to it. The opener checks an address or path before it
 * starts a child; showing a file tries the session bus first and falls back to opening the parent
 * folder.
 */
#include "framework/links/links.h"

#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "base/files/files.h"
#include "base/process/process.h"
#include "base/task.h"

namespace sonavel::framework::links {

namespace files = base::files;
namespace process = base::process;

namespace {

// Takes an unsigned char on purpose: as a negative char, the bytes of a UTF-8 "ä" would compare
// below 0x20 and count as control characters.
bool IsControl(unsigned char c) { return c < 0x20 || c == 0x7f; }

bool HasControl(std::string_view s) {
  for (unsigned char c : s) {
    if (IsControl(c)) return true;
  }
  return false;
}

// The id becomes a file name and an argument of xdg-mime. Without "/" and a leading "." it cannot
// leave its folder ("../x" fails on its first character), and without a leading "-" it cannot read
// as an option. The cap of 200 leaves room for ".desktop" within the usual 255-byte limit on file
// names.
bool ValidId(std::string_view id) {
  if (id.empty() || id.size() > 200 || id[0] == '.' || id[0] == '-') return false;
  for (char c : id) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '_' && c != '-') {
      return false;
    }
  }
  return true;
}

// The scheme goes unescaped into the MimeType list, so ";" and line breaks must not pass: they
// would add a list item or a key. Upper case is refused, not folded.
bool ValidScheme(std::string_view s) {
  if (s.empty() || !std::islower(static_cast<unsigned char>(s[0]))) return false;
  for (char c : s) {
    if (!std::islower(static_cast<unsigned char>(c)) &&
        !std::isdigit(static_cast<unsigned char>(c)) && c != '+' && c != '.' && c != '-') {
      return false;
    }
  }
  return true;
}

// A desktop-entry string value: backslash and the control characters the
// format names are escaped.
std::string EscapeValue(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += c;
    }
  }
  return out;
}

base::Result<std::vector<std::string>> ExecArgv(const DesktopEntry& e) {
  if (!e.exec.empty()) return e.exec;
  std::error_code ec;
  // The link is resolved now, since "/proc/self/exe" written into an entry would name whichever
  // process reads it later.
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return base::Errorf("{}: cannot resolve this program: {}", ErrBadEntry, ec.message());
  return std::vector<std::string>{self.string()};
}

// SetOpenAtLogin and OpenAtLogin both get their path here, so they agree on the file, and the id
// is checked before it becomes part of a path.
base::Result<std::filesystem::path> AutostartFile(std::string_view id) {
  if (!ValidId(id)) return base::Errorf("{}: id {}", ErrBadEntry, std::string(id));
  SONAVEL_ASSIGN_OR_RETURN(std::filesystem::path conf, files::ConfigHome());
  return conf / "autostart" / (std::string(id) + ".desktop");
}

// Runs a short desktop tool to its end. Errors: ErrTool on a failure.
base::Result<void> RunTool(std::vector<std::string> argv) {
  // A tool that cannot be started returns its process error from here; ErrTool is left for one
  // that ran and reported failure. argv is copied, not moved, because the message below still
  // names argv[0].
  SONAVEL_ASSIGN_OR_RETURN(
      process::Output out,
      process::Run({.argv = argv, .out = process::Stdio::kPipe, .err = process::Stdio::kPipe},
                   {.timeout = std::chrono::seconds(10), .maxOutput = 16 * 1024}));
  if (!out.status.Success()) {
    std::string why = out.err;
    while (!why.empty() && (why.back() == '\n' || why.back() == ' ')) why.pop_back();
    return base::Errorf("{}: {}: {}: {}", ErrTool, argv[0], out.status.Text(), why);
  }
  return base::Ok();
}

}  // namespace

// Escapes in two layers, first the quoting of each argument, then the string escaping of the whole
// value. An argument $HOME becomes "\$HOME" in quotes, and the second layer doubles the backslash:
// "\\$HOME". A reader undoes the layers in the opposite order.
std::string ExecValue(const std::vector<std::string>& argv) {
  static constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";
  std::string line;
  for (const std::string& a : argv) {
    if (!line.empty()) line += ' ';
    std::string arg;
    for (char c : a) {
      // A single "%" would start a field code such as %u, so "100%" is written "100%%".
      if (c == '%') {
        arg += "%%";
      } else {
        arg += c;
      }
    }
    // An empty argument is quoted too, as it would otherwise vanish from the line. It also means
    // that line is empty only before the first argument, which the separator test above relies on.
    if (arg.empty() || arg.find_first_of(kReserved) != std::string::npos) {
      std::string q = "\"";
      for (char c : arg) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') q += '\\';
        q += c;
      }
      q += '"';
      arg = std::move(q);
    }
    line += arg;
  }
  return EscapeValue(line);
}

base::Result<std::string> DesktopFileText(const DesktopEntry& e, std::string_view scheme,
                                          bool autostart) {
  if (!ValidId(e.id)) return base::Errorf("{}: id {}", ErrBadEntry, e.id);
  // A line break in a name is refused here, although EscapeValue could write it as an escape.
  if (e.name.empty() || HasControl(e.name) || HasControl(e.comment) || HasControl(e.icon)) {
    return base::Errorf("{}: name, comment or icon", ErrBadEntry);
  }
  if (!scheme.empty() && !ValidScheme(scheme)) {
    return base::Errorf("{}: scheme {}", ErrBadEntry, std::string(scheme));
  }
  SONAVEL_ASSIGN_OR_RETURN(std::vector<std::string> argv, ExecArgv(e));
  // Other control characters may stand in an argument, but a NUL cannot be part of a process
  // argument.
  for (const std::string& a : argv) {
    if (a.find('\0') != std::string::npos) return base::Errorf("{}: exec", ErrBadEntry);
  }
  std::string exec = ExecValue(argv);
  // Added after ExecValue, which would have doubled the "%" and turned the placeholder into plain
  // text.
  if (!scheme.empty()) exec += " %u";
  std::string t = "[Desktop Entry]\nType=Application\nVersion=1.0\n";
  t += "Name=" + EscapeValue(e.name) + "\n";
  if (!e.comment.empty()) t += "Comment=" + EscapeValue(e.comment) + "\n";
  if (!e.icon.empty()) t += "Icon=" + EscapeValue(e.icon) + "\n";
  t += "Exec=" + exec + "\n";
  t += "Terminal=false\nCategories=AudioVideo;Audio;Player;\n";
  if (!scheme.empty()) t += fmt::format("MimeType=x-scheme-handler/{};\n", scheme);
  if (autostart) t += "X-GNOME-Autostart-enabled=true\n";
  return t;
}

base::Result<void> RegisterScheme(const DesktopEntry& e, std::string_view scheme) {
  // DesktopFileText takes an empty scheme to mean an entry without a handler, so it has to be
  // refused here.
  if (scheme.empty()) return base::Errorf("{}: empty scheme", ErrBadEntry);
  // Built before any path, as this call is also what checks e.id for the file name below.
  SONAVEL_ASSIGN_OR_RETURN(std::string text, DesktopFileText(e, scheme, false));
  SONAVEL_ASSIGN_OR_RETURN(std::filesystem::path data, files::DataHome());
  std::filesystem::path apps = data / "applications";
  SONAVEL_RETURN_IF_ERROR(files::MkdirAll(apps, 0755));
  SONAVEL_RETURN_IF_ERROR(
      files::WriteAtomic(apps / (e.id + ".desktop"), text, files::WriteOptions{.mode = 0644}));
  // Desktops that read the cache see the new handler at once; without the
  // tool they read the file itself.
  if (auto r = RunTool({"update-desktop-database", apps.string()}); !r) base::Ignore(r);
  // This result counts, unlike the cache update's: it makes the entry the default. On failure the
  // written file stays, and a repeated call replaces it.
  return RunTool(
      {"xdg-mime", "default", e.id + ".desktop", fmt::format("x-scheme-handler/{}", scheme)});
}

base::Result<void> SetOpenAtLogin(const DesktopEntry& e, bool on) {
  SONAVEL_ASSIGN_OR_RETURN(std::filesystem::path file, AutostartFile(e.id));
  if (!on) {
    std::error_code ec;
    // Removing a file that is not there sets no error, so switching off twice succeeds.
    std::filesystem::remove(file, ec);
    if (ec) return files::SysError("remove", file, ec.value());
    return base::Ok();
  }
  // The whole file is written anew, so a "Hidden=true" added by a desktop's settings is gone after
  // switching on.
  SONAVEL_ASSIGN_OR_RETURN(std::string text, DesktopFileText(e, "", true));
  SONAVEL_RETURN_IF_ERROR(files::MkdirAll(file.parent_path(), 0700));
  return files::WriteAtomic(file, text, files::WriteOptions{.mode = 0644});
}

base::Result<bool> OpenAtLogin(std::string_view id) {
  SONAVEL_ASSIGN_OR_RETURN(std::filesystem::path file, AutostartFile(id));
  auto text = files::ReadFile(file, 64 * 1024);
  if (!text) {
    if (base::Is(text.error(), files::ErrNotExist)) return false;
    return text.error();
  }
  // An entry the user switched off in a desktop's settings stays on disk.
  for (std::string_view off : {"\nHidden=true", "\nX-GNOME-Autostart-enabled=false"}) {
    // The leading line break ties the match to the start of a line, so a longer key that ends in
    // "Hidden" does not count.
    if (text->find(off) != std::string::npos) return false;
  }
  return true;
}

// Works on bytes, not characters: "ä" in UTF-8 becomes "%C3%A4" and a space "%20". A "%" in the
// path is encoded as well, so an existing "%20" is kept as literal text.
std::string FileURI(std::string_view path) {
  std::string out = "file://";
  for (unsigned char c : path) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '.' || c == '_' || c == '~') {
      out += char(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

namespace {

// A mailto address that asks the mail program to attach a file: some mail
// programs honour "attach" (and "attachment"), which would let an address
// from outside send the user's files.
bool AsksForAttachment(std::string_view url) {
  // Compares field names only after decoding and lowering them: "%61ttach" starts with byte 0x61,
  // "a", and so reads "attach". Values are not looked at.
  size_t q = url.find('?');
  if (q == std::string_view::npos) return false;
  std::string_view query = url.substr(q + 1);
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view field = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    std::string name;
    // Without "=" the find gives npos and the whole field is the name, so a bare "attach" is
    // caught too.
    std::string_view raw = field.substr(0, field.find('='));
    for (size_t i = 0; i < raw.size(); ++i) {
      char c = raw[i];
      // Both digits are checked first, so stoi below cannot throw; a broken escape such as "%6"
      // stays as it is.
      if (c == '%' && i + 2 < raw.size() && std::isxdigit(static_cast<unsigned char>(raw[i + 1])) &&
          std::isxdigit(static_cast<unsigned char>(raw[i + 2]))) {
        c = char(std::stoi(std::string(raw.substr(i + 1, 2)), nullptr, 16));
        i += 2;
      }
      name += char(std::tolower(static_cast<unsigned char>(c)));
    }
    while (!name.empty() && name.back() == ' ') name.pop_back();
    while (!name.empty() && name.front() == ' ') name.erase(name.begin());
    if (name == "attach" || name == "attachment") return true;
  }
  return false;
}

class DesktopOpener final : public Opener {
 public:
  explicit DesktopOpener(OpenerOptions o) : o_(std::move(o)) {}

  base::Result<void> OpenURL(std::string_view url) override {
    // A leading "-" would be read as an option by the opener program.
    if (url.empty() || url.size() > 64 * 1024 || url[0] == '-' || HasControl(url)) {
      return base::Errorf("{}: malformed address", ErrRefused);
    }
    std::string lower;
    for (char c : url.substr(0, 8)) lower += char(std::tolower(static_cast<unsigned char>(c)));
    // Only web and mail addresses: other schemes (file:, a program's own
    // handler) would let an address from outside run or open local things.
    if (!lower.starts_with("http://") && !lower.starts_with("https://") &&
        !lower.starts_with("mailto:")) {
      return base::Errorf("{}: only web and mail addresses", ErrRefused);
    }
    if (lower.starts_with("mailto:") && AsksForAttachment(url)) {
      return base::Errorf("{}: mail addresses may not attach files", ErrRefused);
    }
    return Spawn(std::string(url));
  }

  base::Result<void> OpenPath(std::string_view path) override {
    if (path.empty() || path[0] != '/' || HasControl(path)) {
      return base::Errorf("{}: not an absolute path", ErrRefused);
    }
    return Spawn(std::string(path));
  }

  base::Result<void> ShowInFolder(std::string_view path) override {
    if (path.empty() || path[0] != '/' || HasControl(path)) {
      return base::Errorf("{}: not an absolute path", ErrRefused);
    }
    // Any failure of the call, such as no file manager on the bus, is dropped and leads to the
    // folder instead.
    if (o_.session) {
      auto r = o_.session->Call(
          {.destination = "org.freedesktop.FileManager1",
           .path = "/org/freedesktop/FileManager1",
           .interface = "org.freedesktop.FileManager1",
           .member = "ShowItems",
           .args = {base::dbus::Value::Strings({FileURI(path)}), base::dbus::Value::String("")},
           .timeout = o_.busTimeout});
      if (r) return base::Ok();
    }
    std::string folder = std::filesystem::path(path).parent_path().string();
    return OpenPath(folder.empty() ? "/" : folder);
  }

 private:
  base::Result<void> Spawn(std::string arg) {
    SONAVEL_ASSIGN_OR_RETURN(process::Child child,
                             process::Child::Start({.argv = {o_.program, std::move(arg)},
                                                    .out = process::Stdio::kNull,
                                                    .err = process::Stdio::kNull}));
    // The opener may run as long as the browser it started; reap it aside.
    auto held = std::make_shared<process::Child>(std::move(child));
    // The closure owns the child, which thus outlives this call. The exit status is ignored, so
    // success means that the opener started, not that it opened anything.
    base::StartTask("links.openWait", [held] { base::Ignore(held->Wait()); });
    return base::Ok();
  }

  // Holds the session connection as a plain pointer, so the connection must outlive the opener.
  OpenerOptions o_;
};

}  // namespace

std::unique_ptr<Opener> NewDesktopOpener(OpenerOptions o) {
  return std::make_unique<DesktopOpener>(std::move(o));
}

}  // namespace sonavel::framework::links
