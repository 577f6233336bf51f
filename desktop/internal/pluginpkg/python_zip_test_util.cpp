/*
 * Rewrites a ZIP archive with Python's zipfile module, giving tests archives that differ in
 * layout, compression or an added entry or comment. Repack writes the input to a temporary
 * directory, runs the script on it in a child process and returns the bytes the script wrote; mode
 * picks the variation.
 */
#include "pluginpkg/python_zip_test_util.h"

#include "base/process/process.h"
#include "testing/temp_dir.h"

namespace sonavel::pluginpkg::testutil {

namespace {

// A mode the script does not name deflates the entries again in their old order. "descriptor"
// hides seeking from the writer, so sizes and CRC cannot be patched into the local headers and
// follow the data instead. For "attr", arg is an octal Unix mode stored in the upper 16 bits of
// the attributes: "644" is 420, shifted to 27525120.
constexpr std::string_view kScript = R"py(
import io, sys, zipfile
src, dst, mode, arg = sys.argv[1:5]
zin = zipfile.ZipFile(src)
items = [(i.filename, zin.read(i.filename)) for i in zin.infolist()]
if mode == 'reverse':
    items.reverse()
class Unseekable(io.RawIOBase):
    def __init__(self, f): self.f = f
    def writable(self): return True
    def write(self, b): return self.f.write(b)
method = zipfile.ZIP_STORED if mode == 'stored' else zipfile.ZIP_DEFLATED
level = {'level1': 1, 'level9': 9}.get(mode)
with open(dst, 'wb') as raw:
    out = Unseekable(raw) if mode == 'descriptor' else raw
    with zipfile.ZipFile(out, 'w', compression=method, compresslevel=level) as z:
        for name, data in items:
            if mode == 'zip64':
                info = zipfile.ZipInfo(name)
                info.compress_type = method
                with z.open(info, 'w', force_zip64=True) as f:
                    f.write(data)
            else:
                z.writestr(name, data)
        if mode == 'attr':
            info = zipfile.ZipInfo('NOTICE.txt')
            info.create_system = 3
            info.external_attr = int(arg, 8) << 16
            z.writestr(info, b'LICENSE.txt')
        if mode == 'comment':
            z.comment = b'signed elsewhere'
)py";

}  // namespace

base::Result<std::string> Repack(std::string_view archive, std::string_view mode,
                                 std::string_view arg) {
  testing::TempDir dir;
  const auto src = dir.Write("in.zip", archive);
  const auto dst = dir / "out.zip";
  // The script unpacks exactly four arguments, so arg is passed even when it is empty.
  SONAVEL_ASSIGN_OR_RETURN(
      base::process::Output out,
      base::process::Run({.argv = {"python3", "-c", std::string(kScript), src.string(),
                                   dst.string(), std::string(mode), std::string(arg)},
                          .out = base::process::Stdio::kPipe,
                          .err = base::process::Stdio::kPipe},
                         {.timeout = std::chrono::seconds(60)}));
  if (!out.status.Success()) {
    return base::Error::New("python zipfile: " + out.status.Text() + ": " + out.err);
  }
  return dir.Read("out.zip");
}

}  // namespace sonavel::pluginpkg::testutil
