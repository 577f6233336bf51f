/*
 * Builds a small music library with real encoders and taggers, runs an mpd daemon over a music
 * folder, and offers an in-memory file that records what was read from it. The library side goes
 * through Run, which turns a non-zero exit into an error; MakeLibrary describes each song in a
 * Track while it makes the file. The daemon side writes a configuration, starts the process, and
 * then talks to it over its Unix socket through Conn. Start has to succeed before Update can
 * connect.
 */
#include "lanserver/testmusic/testmusic.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "base/files/files.h"

namespace sonavel::lanserver::testmusic {
namespace {

namespace fs = std::filesystem;

std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The output path goes last, since ffmpeg applies options to the file named after them. Without an
// "-f" among the output options, the extension of the path picks the container.
base::Result<void> Ffmpeg(std::vector<std::string> args, const fs::path& out) {
  std::vector<std::string> argv = {"ffmpeg", "-nostdin", "-loglevel", "error", "-y"};
  for (std::string& a : args) argv.push_back(std::move(a));
  argv.push_back(out.string());
  // ffmpeg does not create missing folders, and the library's paths are nested.
  fs::create_directories(out.parent_path());
  SONAVEL_RETURN_IF_ERROR(Run(std::move(argv)));
  return base::Ok();
}

// One second of a tone at 44.1 kHz.
std::vector<std::string> Tone(int channels, std::vector<std::string> codec) {
  std::vector<std::string> a = {
      "-f", "lavfi", "-i", "sine=f=440:d=1:r=44100", "-ac", std::to_string(channels)};
  // These follow the input, so ffmpeg takes them as options of the output.
  for (std::string& c : codec) a.push_back(std::move(c));
  return a;
}

// With "-c" the script sees its arguments from sys.argv[1] on, which is why the scripts below
// unpack from there.
base::Result<void> Python(std::string_view script, std::vector<std::string> args) {
  std::vector<std::string> argv = {kPython, "-c", std::string(script)};
  for (std::string& a : args) argv.push_back(std::move(a));
  SONAVEL_RETURN_IF_ERROR(Run(std::move(argv)));
  return base::Ok();
}

// Encoding 1 is UTF-16, because ID3v2.3 has no UTF-8, and v1=0 leaves no ID3v1 tag. Picture type 3
// is the front cover and 4 the back; a reader that takes just any picture can thus be told from
// one that looks for the front.
constexpr std::string_view kId3v23 = R"(
import sys
from mutagen.id3 import ID3, TPE1, TIT2, TALB, TRCK, APIC
path, artist, title, album, front, back = sys.argv[1:7]
t = ID3()
t.add(TPE1(encoding=1, text=artist))
t.add(TIT2(encoding=1, text=title))
t.add(TALB(encoding=1, text=album))
t.add(TRCK(encoding=0, text='1'))
t.add(APIC(encoding=1, mime='image/png', type=4, desc='back', data=open(back, 'rb').read()))
t.add(APIC(encoding=1, mime='image/jpeg', type=3, desc='front', data=open(front, 'rb').read()))
t.save(path, v2_version=3, v1=0)
)";

// Vorbis comments hold text, so the binary picture block is stored as Base64. File() detects the
// format by itself, which lets one script serve both Vorbis and Opus.
constexpr std::string_view kOggPicture = R"(
import base64, sys
from mutagen import File
from mutagen.flac import Picture
path, artist, title, image, mime = sys.argv[1:6]
f = File(path)
p = Picture()
p.type = 3
p.mime = mime
p.desc = 'front'
p.data = open(image, 'rb').read()
f['artist'] = [artist]
f['title'] = [title]
f['metadata_block_picture'] = [base64.b64encode(p.write()).decode('ascii')]
f.save()
)";

// The raw string leaves \xa9 for Python to decode; it is the © that begins these MP4 atom names.
// Any kind other than "jpg" is stored as PNG.
constexpr std::string_view kMp4Cover = R"(
import sys
from mutagen.mp4 import MP4, MP4Cover
path, artist, title, image, kind = sys.argv[1:6]
f = MP4(path)
f['\xa9ART'] = [artist]
f['\xa9nam'] = [title]
fmt = MP4Cover.FORMAT_JPEG if kind == 'jpg' else MP4Cover.FORMAT_PNG
f['covr'] = [MP4Cover(open(image, 'rb').read(), imageformat=fmt)]
f.save()
)";

// A line-based connection to the daemon's socket.
class Conn {
 public:
  static base::Result<Conn> Dial(const fs::path& socket) {
    Conn c;
    c.fd_.Reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // addr is zeroed and the last byte is held back, so the path stays NUL-terminated.
    std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
    if (!c.fd_ || ::connect(c.fd_.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      return base::Error::New(fmt::format("testmusic: connect to mpd: {}", std::strerror(errno)));
    }
    // The daemon greets first. The greeting is taken here, or it would be read as the first line
    // of the first answer.
    SONAVEL_ASSIGN_OR_RETURN(std::string hello, c.Line());
    if (!hello.starts_with("OK MPD")) return base::Error::New("testmusic: mpd said " + hello);
    return c;
  }
  base::Result<void> Send(std::string_view cmd) {
    std::string s = std::string(cmd) + "\n";
    // A partial write counts as a failure too, since the daemon would wait for the rest of the
    // line.
    if (::write(fd_.Get(), s.data(), s.size()) != static_cast<ssize_t>(s.size())) {
      return base::Error::New("testmusic: write to mpd failed");
    }
    return base::Ok();
  }
  // The next line; a guard (60 s unless told) keeps a lost answer from
  // hanging the test.
  base::Result<std::string> Line(int guardMs = 60'000) {
    for (;;) {
      // The buffer is searched before polling: one read can bring several lines, and waiting for
      // more bytes while a whole line is at hand could run into the guard.
      size_t nl = buf_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      pollfd p{fd_.Get(), POLLIN, 0};
      // Both a timeout (0) and a poll error (-1) end here. The guard covers each wait, not the
      // whole line, so it starts anew after every piece received.
      if (::poll(&p, 1, guardMs) != 1) return base::Error::New("testmusic: mpd did not answer");
      char tmp[4096];
      ssize_t n = ::read(fd_.Get(), tmp, sizeof tmp);
      if (n <= 0) return base::Error::New("testmusic: mpd closed the connection");
      buf_.append(tmp, static_cast<size_t>(n));
    }
  }
  // Lines up to "OK"; an "ACK" line is an error.
  base::Result<std::vector<std::string>> Answer(int guardMs = 60'000) {
    std::vector<std::string> lines;
    for (;;) {
      SONAVEL_ASSIGN_OR_RETURN(std::string l, Line(guardMs));
      if (l == "OK") return lines;
      // Lines gathered before the ACK are dropped; the caller gets only the error.
      if (l.starts_with("ACK")) return base::Error::New("testmusic: mpd: " + l);
      lines.push_back(std::move(l));
    }
  }

 private:
  base::files::Fd fd_;
  // Bytes received but not yet returned: after "a\nOK\nch" arrives, Line gives "a" and "OK\nch"
  // stays for later calls.
  std::string buf_;
};

}  // namespace

base::Result<std::string> Run(std::vector<std::string> argv) {
  // Copied before argv is moved away, for the error text below.
  std::string name = argv.empty() ? "" : argv[0];
  // The library is dozens of encoder and tagger runs made while the rest of
  // the suite loads every core: a one-second tone has taken ffmpeg over a
  // minute then, so each run gets the bound of a stuck tool, not of a slow one.
  SONAVEL_ASSIGN_OR_RETURN(testing::ProgramResult r,
                           testing::RunProgram({.argv = std::move(argv)}, std::chrono::minutes(5)));
  if (r.exitCode != 0) {
    return base::Error::New(
        fmt::format("testmusic: {} exited with {}: {}", name, r.exitCode, r.err));
  }
  return r.out;
}

base::Result<std::string> MakeImage(const fs::path& path, std::string_view kind,
                                    std::string_view colour) {
  fs::path out = path;
  // The file's extension picks the encoder: a plain PNG or a baseline JPEG.
  std::string ext = ".";
  ext += kind;
  // A path with another extension gets the right one appended: "front" with kind "png" becomes
  // "front.png". The caller gets the bytes, not the changed path.
  if (out.extension() != ext) out += ext;
  SONAVEL_RETURN_IF_ERROR(Ffmpeg(
      {"-f", "lavfi", "-i", fmt::format("color=c={}:s=16x16", colour), "-frames:v", "1"}, out));
  return Slurp(out);
}

base::Result<Probe> ProbeFile(const fs::path& path) {
  SONAVEL_ASSIGN_OR_RETURN(
      std::string out,
      Run({"ffprobe", "-v", "error", "-select_streams", "a:0", "-show_entries",
           "stream=codec_name,sample_rate,channels", "-of", "csv=p=0", path.string()}));
  // ffprobe prints the values as one line, such as "mp3,44100,2".
  std::istringstream in(out);
  Probe p;
  std::string rate, channels;
  std::getline(in, p.codec, ',');
  std::getline(in, rate, ',');
  std::getline(in, channels);
  // atoi gives 0 for an empty string, so a file without an audio stream yields an empty codec,
  // rate 0 and 0 channels.
  p.rate = std::atoi(rate.c_str());
  p.channels = std::atoi(channels.c_str());
  return p;
}

base::Result<std::vector<Track>> MakeLibrary(const fs::path& music, const fs::path& outside) {
  fs::create_directories(music);
  fs::create_directories(outside);
  // Beside the music folder and not in it, so the pictures never show up as part of the library.
  const fs::path work = music.parent_path() / ".testmusic-images";
  fs::create_directories(work);
  // The extensions match the kinds, so MakeImage keeps both names and the paths passed to the
  // taggers below exist.
  SONAVEL_ASSIGN_OR_RETURN(std::string jpg, MakeImage(work / "front.jpg", "jpg", "red"));
  SONAVEL_ASSIGN_OR_RETURN(std::string png, MakeImage(work / "back.png", "png", "blue"));
  const std::string jpgPath = (work / "front.jpg").string();
  const std::string pngPath = (work / "back.png").string();
  std::vector<Track> out;
  // Records the track and returns the path where the caller must then create the file. Until the
  // next call, out.back() is this entry, which lets later lines correct it.
  auto add = [&](std::string rel, std::string codec, std::string picture = {},
                 std::string mime = {}, std::map<std::string, std::string> tags = {}) {
    Track t{std::move(rel),     std::move(codec), false,
            std::move(picture), std::move(mime),  std::move(tags)};
    // A default by codec name alone: opus, alac, aiff and wavpack come out false. Two files below
    // need a correction because their form, not their codec name, decides.
    t.playable = t.codec == "mp3" || t.codec == "aac" || t.codec == "flac" || t.codec == "vorbis" ||
                 t.codec == "wav" || t.codec == "mp4-aac";
    out.push_back(std::move(t));
    return music / out.back().rel;
  };
  const std::string kino = "Кино";
  const std::string album = "Группа крови";

  // MP3: ID3v2.3 by mutagen with a back and a front cover; ID3v2.4 by ffmpeg.
  fs::path p = add("Кино/Группа крови/01 Группа крови.mp3", "mp3", jpg, "image/jpeg",
                   {{"Artist", kino}, {"Title", album}, {"Album", album}, {"Track", "1"}});
  // ffmpeg is told to write neither its own ID3v2 tag nor a Xing frame, so the tag that mutagen
  // adds next is the only one.
  SONAVEL_RETURN_IF_ERROR(Ffmpeg(
      Tone(2, {"-c:a", "libmp3lame", "-b:a", "128k", "-id3v2_version", "0", "-write_xing", "0"}),
      p));
  SONAVEL_RETURN_IF_ERROR(Python(kId3v23, {p.string(), kino, album, album, jpgPath, pngPath}));
  p = add("Кино/Группа крови/02 Закрой за мной дверь.mp3", "mp3", png, "image/png",
          {{"Artist", kino}, {"Title", "Закрой за мной дверь"}});
  // Copying the video stream keeps the PNG bytes as they are, so they still equal the expected
  // picture. The stream comment "Cover (front)" is what ffmpeg turns into picture type 3.
  SONAVEL_RETURN_IF_ERROR(Ffmpeg({"-f",
                                  "lavfi",
                                  "-i",
                                  "sine=f=330:d=1:r=44100",
                                  "-i",
                                  pngPath,
                                  "-map",
                                  "0:a",
                                  "-map",
                                  "1:v",
                                  "-ac",
                                  "1",
                                  "-c:a",
                                  "libmp3lame",
                                  "-c:v",
                                  "copy",
                                  "-id3v2_version",
                                  "4",
                                  "-metadata",
                                  "artist=" + kino,
                                  "-metadata",
                                  "title=Закрой за мной дверь",
                                  "-metadata:s:v",
                                  "comment=Cover (front)",
                                  "-disposition:v",
                                  "attached_pic"},
                                 p));

  // FLAC with a picture block from metaflac; a FLAC with a cue sheet.
  p = add("Lossless/picture.flac", "flac", jpg, "image/jpeg",
          {{"Artist", "ДДТ"}, {"Title", "Осень"}});
  SONAVEL_RETURN_IF_ERROR(
      Ffmpeg(Tone(2, {"-c:a", "flac", "-metadata", "artist=ДДТ", "-metadata", "title=Осень"}), p));
  // The fields are type, MIME type, description, dimensions and file. The two left empty are
  // worked out by metaflac from the picture.
  SONAVEL_RETURN_IF_ERROR(
      Run({"metaflac", "--import-picture-from=3||front||" + jpgPath, p.string()}));
  p = add("Lossless/album.flac", "flac");
  // Three seconds long, because the cue sheet below starts its tracks at 0, 1 and 2 seconds.
  SONAVEL_RETURN_IF_ERROR(
      Ffmpeg({"-f", "lavfi", "-i", "sine=f=440:d=3:r=44100", "-ac", "2", "-c:a", "flac"}, p));
  // INDEX times are minutes, seconds and frames, so 00:01:00 is one second. The stream is a
  // temporary, and the sheet is written and closed when the statement ends.
  std::ofstream(music / "Lossless/album.cue")
      << "PERFORMER \"Band\"\nTITLE \"Live\"\nFILE \"album.flac\" WAVE\n"
         "  TRACK 01 AUDIO\n    TITLE \"One\"\n    INDEX 01 00:00:00\n"
         "  TRACK 02 AUDIO\n    TITLE \"Two\"\n    INDEX 01 00:01:00\n"
         "  TRACK 03 AUDIO\n    TITLE \"Three\"\n    INDEX 01 00:02:00\n";

  // Ogg: Vorbis and Opus with a METADATA_BLOCK_PICTURE comment; FLAC in Ogg.
  p = add("Ogg/vorbis.ogg", "vorbis", jpg, "image/jpeg", {{"Artist", "Аквариум"}});
  SONAVEL_RETURN_IF_ERROR(Ffmpeg(Tone(2, {"-c:a", "libvorbis"}), p));
  SONAVEL_RETURN_IF_ERROR(
      Python(kOggPicture, {p.string(), "Аквариум", "Рок-н-ролл мёртв", jpgPath, "image/jpeg"}));
  p = add("Ogg/opus.opus", "opus", png, "image/png", {{"Artist", "Аквариум"}});
  SONAVEL_RETURN_IF_ERROR(Ffmpeg(Tone(2, {"-c:a", "libopus"}), p));
  SONAVEL_RETURN_IF_ERROR(
      Python(kOggPicture, {p.string(), "Аквариум", "Город золотой", pngPath, "image/png"}));
  p = add("Ogg/flac.oga", "flac");
  SONAVEL_RETURN_IF_ERROR(Ffmpeg(Tone(1, {"-c:a", "flac", "-f", "ogg"}), p));

  // MP4: AAC and ALAC with covers from mutagen; a fragmented AAC file.
  p = add("M4A/aac.m4a", "mp4-aac", jpg, "image/jpeg", {{"Artist", "Ария"}});
  SONAVEL_RETURN_IF_ERROR(Ffmpeg(Tone(2, {"-c:a", "aac"}), p));
  SONAVEL_RETURN_IF_ERROR(
      Python(kMp4Cover, {p.string(), "Ария", "Беспечный ангел", jpgPath, "jpg"}));
  p = add("M4A/alac.m4a", "alac", png, "image/png");
  SONAVEL_RETURN_IF_ERROR(Ffmpeg(Tone(2, {"-c:a", "alac"}), p));
  SONAVEL_RETURN_IF_ERROR(Python(kMp4Cover, {p.string(), "Ария", "Штиль", pngPath, "png"}));
  p = add("M4A/fragmented.m4a", "mp4-aac");
  // empty_moov writes a movie header without samples; the audio sits in fragments after it.
  SONAVEL_RETURN_IF_ERROR(
      Ffmpeg(Tone(2, {"-c:a", "aac", "-movflags", "frag_keyframe+empty_moov"}), p));
  // The codec name "mp4-aac" made add set this to true.
  out.back().playable = false;

  // Raw AAC, WAV in four forms, AIFF and WavPack.
  SONAVEL_RETURN_IF_ERROR(
      Ffmpeg(Tone(2, {"-c:a", "aac", "-f", "adts"}), add("AAC/stream.aac", "aac")));
  SONAVEL_RETURN_IF_ERROR(Ffmpeg(Tone(2, {"-c:a", "pcm_s16le"}), add("WAV/s16.wav", "wav")));
  SONAVEL_RETURN_IF_ERROR(Ffmpeg(Tone(2, {"-c:a", "pcm_f32le"}), add("WAV/f32.wav", "wav")));
  SONAVEL_RETURN_IF_ERROR(Ffmpeg(Tone(2, {"-c:a", "adpcm_ms"}), add("WAV/adpcm.wav", "wav")));
  // The entry is the ADPCM file just added: its container is WAV, so add took it for playable like
  // the PCM ones.
  out.back().playable = false;
  SONAVEL_RETURN_IF_ERROR(
      Ffmpeg(Tone(2, {"-c:a", "pcm_s16le", "-rf64", "always"}), add("WAV/rf64.wav", "wav")));
  SONAVEL_RETURN_IF_ERROR(Ffmpeg(Tone(2, {"-f", "aiff"}), add("Other/tone.aiff", "aiff")));
  SONAVEL_RETURN_IF_ERROR(Ffmpeg(Tone(2, {"-c:a", "wavpack"}), add("Other/tone.wv", "wavpack")));

  // A folder named in NFD form, and a link to a folder outside.
  SONAVEL_RETURN_IF_ERROR(
      Ffmpeg(Tone(2, {"-c:a", "libmp3lame"}), add(std::string(kNfdFolder) + "/song.mp3", "mp3")));
  // Made without add, which would return a path under the music folder.
  SONAVEL_RETURN_IF_ERROR(Ffmpeg(Tone(2, {"-c:a", "libmp3lame"}), outside / "far.mp3"));
  fs::create_symlink(outside, music / "Outside");
  // Listed by the path through the link, as a scan that follows links meets it.
  out.push_back(Track{"Outside/far.mp3", "mp3", true, {}, {}, {}, true});

  // The taggers are done with the image files, and the tracks hold their own copies of the bytes.
  fs::remove_all(work);
  return out;
}

// ---- the daemon ----

base::Result<Mpd> Mpd::Start(const fs::path& music, const fs::path& dir, Options opts) {
  // Looked up first, so nothing is created on disk when mpd is not there.
  SONAVEL_ASSIGN_OR_RETURN(fs::path program, testing::RequireProgram("mpd"));
  Mpd m;
  fs::create_directories(dir / "playlists");
  m.conf_ = dir / "mpd.conf";
  m.db_ = dir / "db";
  m.playlists_ = dir / "playlists";
  m.socket_ = dir / "socket";
  // The plain form turns compression off, which leaves the database file readable as text;
  // otherwise mpd's own default for db_file applies.
  std::string database =
      opts.plainDatabase
          ? fmt::format("database {{\n  plugin \"simple\"\n  path \"{}\"\n  compress \"no\"\n}}\n",
                        m.db_.string())
          : fmt::format("db_file \"{}\"\n", m.db_.string());
  // With auto_update off, later changes to the music wait until Update asks for a scan. The null
  // output needs no sound device. The file is closed at the end of this statement, before the
  // daemon starts and reads it.
  std::ofstream(m.conf_) << fmt::format(
      "music_directory \"{}\"\nplaylist_directory \"{}\"\n{}bind_to_address \"{}\"\n"
      "auto_update \"no\"\nzeroconf_enabled \"no\"\n"
      "audio_output {{\n  type \"null\"\n  name \"null\"\n}}\n",
      music.string(), m.playlists_.string(), database, m.socket_.string());
  // "--no-daemon" keeps mpd in the foreground, so the process started here is the daemon itself
  // and not a parent that exits at once.
  SONAVEL_ASSIGN_OR_RETURN(
      testing::ChildPeer peer,
      testing::ChildPeer::Start(
          {.argv = {program.string(), "--no-daemon", "--stderr", m.conf_.string()}},
          {.unixSocket = m.socket_, .file = m.db_, .timeout = std::chrono::seconds(60)}));
  m.peer_.emplace(std::move(peer));
  return m;
}

base::Result<void> Mpd::Update() {
  SONAVEL_ASSIGN_OR_RETURN(Conn watcher, Conn::Dial(socket_));
  SONAVEL_ASSIGN_OR_RETURN(Conn control, Conn::Dial(socket_));
  // A database change on its own says nothing of which job made it: the scan
  // the daemon runs at start writes the file before it ends, so a fresh
  // daemon can still be scanning, or still owe its "changed: database", when
  // the update is asked. Jobs run one after another, and the daemon writes
  // the file before a job ends, so the update has been written once the
  // status names no job. The watcher exists before the update is queued, so
  // the end of a job is kept for it even if its idle is sent late.
  SONAVEL_RETURN_IF_ERROR(control.Send("update"));
  // The answer must be read before the next command, or its lines would be taken for the reply to
  // "status".
  SONAVEL_RETURN_IF_ERROR(control.Answer());
  for (;;) {
    SONAVEL_RETURN_IF_ERROR(control.Send("status"));
    SONAVEL_ASSIGN_OR_RETURN(std::vector<std::string> status, control.Answer());
    if (std::ranges::none_of(status,
                             [](const std::string& l) { return l.starts_with("updating_db:"); })) {
      return base::Ok();
    }
    // One idle answers once, so each pass sends a new one. If the status showed a job, the end of
    // that job wakes it and the status is asked again, since another job may follow.
    SONAVEL_RETURN_IF_ERROR(watcher.Send("idle update"));
    // A scan of a large library (the benchmarks' 50,000 songs) takes minutes.
    SONAVEL_ASSIGN_OR_RETURN(std::vector<std::string> changed, watcher.Answer(30 * 60'000));
    // The idle names one subsystem, so exactly this line is expected; an empty answer is an error
    // as well.
    if (changed != std::vector<std::string>{"changed: update"}) {
      return base::Error::New("testmusic: mpd's idle said something else");
    }
  }
}

// ---- the counting file ----

base::io::ReadResult MemReader::ReadAt(std::span<std::byte> buf, int64_t off) const {
  if (off < 0) return {0, base::Error::New("testmusic: negative offset")};
  // Also covers an empty buffer at the end, and no span is recorded.
  if (off >= Size()) return {0, base::io::EOFError()};
  // With 10 bytes of data, a read of 4 at offset 8 gives n = 2, records the span 8 to 10 and
  // returns the 2 bytes together with the end-of-file error.
  size_t n = std::min(buf.size(), data_.size() - static_cast<size_t>(off));
  std::memcpy(buf.data(), data_.data() + off, n);
  // A running total in which bytes read twice count twice.
  read_ += static_cast<int64_t>(n);
  if (n > 0) spans_.emplace_back(off, off + static_cast<int64_t>(n));
  // A read that stops exactly at the end is full and carries no error; the next one reports the
  // end.
  return {n, n < buf.size() ? base::io::EOFError() : base::Error()};
}

int64_t MemReader::Furthest() const {
  // Stays 0 when nothing was read.
  int64_t f = 0;
  for (auto [a, b] : spans_) f = std::max(f, b);
  return f;
}

bool MemReader::Touched(int64_t from, int64_t to) const { return BytesReadIn(from, to) > 0; }

int64_t MemReader::BytesReadIn(int64_t from, int64_t to) const {
  int64_t n = 0;
  // Spans and the range both exclude their end: span 8 to 10 against range 9 to 20 gives 10 - 9 =
  // 1. Without overlap the difference is zero or negative and counts as 0. Overlapping reads add
  // up, so the sum can exceed the length of the range.
  for (auto [a, b] : spans_) n += std::max<int64_t>(0, std::min(b, to) - std::max(a, from));
  return n;
}

}  // namespace sonavel::lanserver::testmusic
