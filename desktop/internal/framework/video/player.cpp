// The player: its thread (GStreamer's bus and the commands), the source
// that feeds the pipeline from the program's HTTP client, and the sink that
// keeps the newest picture.
#include "framework/video/player.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/format.h"
#include "base/http/message.h"
#include "base/url/url.h"
#include "framework/video/gst.h"
#include "framework/video/hls_feed.h"
#include "netgate/netgate.h"
#include "streamio/destfilter/destfilter.h"

namespace sonavel::framework::video {

namespace http = base::http;
using namespace std::chrono_literals;

namespace {

constexpr int kMaxRedirects = 5;
constexpr size_t kChunk = 64 * 1024;
constexpr int kMaxSide = 4096;
// playbin's flags: video, audio, software volume (no subtitles, no
// visualisation).
constexpr guint kPlayFlagsAV = 0x1 | 0x2 | 0x10;
constexpr guint kPlayFlagsVideo = 0x1 | 0x10;
constexpr auto kPositionEvery = 50ms;
// The most the running time may move while the position is read, in
// nanoseconds: at most 1% of the 200 ms a speed is measured over.
constexpr int64_t kReadingSpread = 2'000'000;

bool IsRedirect(int s) { return s == 301 || s == 302 || s == 303 || s == 307 || s == 308; }

// An HLS playlist: the address's path ends in ".m3u8", or the answer names
// an M3U type (a video player has no use for a plain M3U list).
bool IsHls(const base::url::URL& u, const http::Response& r) {
  auto lower = [](std::string t) {
    std::transform(t.begin(), t.end(), t.begin(),
                   [](unsigned char c) { return char(std::tolower(c)); });
    return t;
  };
  if (lower(u.path).ends_with(".m3u8")) return true;
  std::string type = lower(r.headers.Get("Content-Type"));
  return type.find("mpegurl") != std::string::npos;
}

struct Command {
  enum class Kind { Play, Pause, Seek, Rate, Volume, Close } kind;
  int64_t at = 0;
  double value = 0;
};

}  // namespace

struct Player::Impl {
  Impl(const Gst& gst, PlayerOptions opts, base::url::URL u)
      : g(gst), o(std::move(opts)), url(std::move(u)) {
    auto [c, cancel] = base::WithCancel(base::Context::Background());
    ctx = c;
    stop = cancel;
  }

  void Run();
  bool Build();
  void Loop();
  void Teardown();
  void Handle(GstMessage* m);
  void Apply(const Command& c);
  void DoSeek(int64_t at, double r);
  void AfterPreroll();
  void UpdatePosition();
  void Send(Command c);
  void Fail(std::string why);
  void Changed() {
    if (o.onChange) o.onChange();
  }

  // ---- source ----
  base::Result<http::Response> Fetch(int64_t from);
  base::Result<std::pair<http::Response, base::url::URL>> FetchAt(const base::Context& c,
                                                                  base::url::URL at, int64_t from);
  void NeedData(GstElement* src);
  void NeedHlsData(GstElement* src);
  bool OpenHls(http::Response first);
  void RestartHls(int64_t at);
  void HlsPrerolled();
  void StampRate(GstElement* e);
  // ---- sink ----
  GstFlowReturn Deliver(GstSample* s);

  const Gst& g;
  const PlayerOptions o;
  const base::url::URL url;
  std::shared_ptr<http::Transport> transport;
  base::Context ctx;  // ends at Close: every read of the source stops
  base::CancelFunc stop;
  std::thread thread;

  // Readings: written by the player's threads, read by anyone.
  std::atomic<bool> ready{false}, ended{false}, failed{false}, closed{false};
  std::atomic<bool> stateIsPlaying{false}, wantPlaying{false};
  std::atomic<int64_t> position{0}, length{-1};
  std::atomic<double> volume{1}, rate{1};
  std::atomic<double> segmentRate{0};  // the speed measured while playing (0: not yet)
  std::atomic<uintptr_t> native{0};

  std::mutex mu;  // guards commands, bus, error
  std::deque<Command> commands;
  std::condition_variable commandsCv;  // before the pipeline exists
  GstBus* bus = nullptr;
  std::string error;

  // The player's thread only.
  GstElement* pipeline = nullptr;
  bool prerolled = false;
  std::optional<int64_t> pendingSeek;
  bool rateChanged = false;
  std::chrono::steady_clock::time_point lastPosition{};
  std::optional<std::pair<int64_t, int64_t>> measuredFrom;  // running time, position

  // The source: the application source's streaming thread, and Build.
  std::mutex srcMu;  // guards the fields below
  std::optional<http::Response> body;
  int64_t bodyAt = -1;  // the offset the body's next byte has
  int64_t offset = 0;   // the offset the pipeline wants next
  int64_t size = -1;
  bool seekable = false;
  bool sourceEnded = false;
  // HLS: the feed, and the context its reads run under (ended to stop a
  // read when the stream restarts at a seek).
  std::unique_ptr<HlsFeed> hls;
  base::Context feedCtx;
  base::CancelFunc feedStop;  // also under stopMu, so a restart ends a read that holds srcMu
  std::mutex stopMu;

  // HLS positions, the player's thread only: the demultiplexer counts from
  // where each run began, so a run that starts at a segment adds that
  // segment's start to what it counts past its first picture.
  int64_t hlsBase = 0;
  std::optional<int64_t> hlsFirst;
  bool hlsRestarting = false;
  // The speed the sinks play an HLS run at: stamped on the segment that
  // starts each run (the streaming threads read it).
  std::atomic<double> hlsRate{1};

  // The newest picture: the sink's streaming thread writes, anyone reads.
  mutable std::mutex frameMu;
  image::Bitmap frame;
  double fps = 0;
  Size videoSize;
};

// ---- GStreamer's callbacks (C linkage, any streaming thread) ----

namespace {

void OnNeedData(GstElement* src, guint /*length*/, gpointer self) {
  static_cast<Player::Impl*>(self)->NeedData(src);
}

gboolean OnSeekData(GstElement* /*src*/, guint64 at, gpointer self) {
  auto* p = static_cast<Player::Impl*>(self);
  std::scoped_lock lock(p->srcMu);
  p->offset = int64_t(at);
  p->sourceEnded = false;
  return TRUE;
}

// Pictures while playing, and the one a pause or a seek shows (the preroll).
GstFlowReturn OnNewSample(GstElement* sink, gpointer self) {
  auto* p = static_cast<Player::Impl*>(self);
  return p->Deliver(p->g.gst_app_sink_pull_sample(reinterpret_cast<GstAppSink*>(sink)));
}

GstFlowReturn OnNewPreroll(GstElement* sink, gpointer self) {
  auto* p = static_cast<Player::Impl*>(self);
  return p->Deliver(p->g.gst_app_sink_pull_preroll(reinterpret_cast<GstAppSink*>(sink)));
}

// The application source, once playbin made it: fed from our reader.
void OnSourceSetup(GstElement* /*playbin*/, GstElement* src, gpointer self) {
  auto* p = static_cast<Player::Impl*>(self);
  int64_t size = -1;
  bool seekable = false;
  {
    std::scoped_lock lock(p->srcMu);
    size = p->size;
    seekable = p->seekable;
  }
  p->g.g_object_set(src, "format", GST_FORMAT_BYTES, "stream-type",
                    seekable ? GST_APP_STREAM_TYPE_SEEKABLE : GST_APP_STREAM_TYPE_STREAM, "size",
                    gint64(size), "max-bytes", guint64(4 * kChunk), nullptr);
  p->g.g_signal_connect_data(src, "need-data", G_CALLBACK(OnNeedData), p, nullptr,
                             GConnectFlags(0));
  p->g.g_signal_connect_data(src, "seek-data", G_CALLBACK(OnSeekData), p, nullptr,
                             GConnectFlags(0));
}

// A segment on its way into a sink of an HLS run: it carries the speed.
GstPadProbeReturn OnSegment(GstPad* /*pad*/, GstPadProbeInfo* info, gpointer self) {
  auto* p = static_cast<Player::Impl*>(self);
  GstEvent* ev = GST_PAD_PROBE_INFO_EVENT(info);
  double r = p->hlsRate;
  if (!ev || GST_EVENT_TYPE(ev) != GST_EVENT_SEGMENT || r == 1) return GST_PAD_PROBE_OK;
  const GstSegment* seg = nullptr;
  p->g.gst_event_parse_segment(ev, &seg);
  if (!seg || seg->rate == r) return GST_PAD_PROBE_OK;
  GstSegment stamped = *seg;
  stamped.rate = r;
  GstEvent* out = p->g.gst_event_new_segment(&stamped);
  p->g.gst_event_set_seqnum(out, p->g.gst_event_get_seqnum(ev));
  GST_PAD_PROBE_INFO_DATA(info) = out;
  p->g.gst_mini_object_unref(GST_MINI_OBJECT_CAST(ev));
  return GST_PAD_PROBE_OK;
}

// Every element playbin makes, at any depth: one that would open an
// address itself fails the player before it can (the registry no longer
// holds any; this is the second line).
void OnElementSetup(GstElement* /*playbin*/, GstElement* e, gpointer self) {
  auto* p = static_cast<Player::Impl*>(self);
  GstElementFactory* f = p->g.gst_element_get_factory(e);
  if (!(f && p->g.IsAdaptive(f)) && !p->g.IsUriSource(e)) return;
  const char* name = f ? GST_OBJECT_NAME(f) : nullptr;
  if (name && std::strcmp(name, "appsrc") == 0) return;
  GObjectClass* cls = G_OBJECT_GET_CLASS(e);
  if (p->g.g_object_class_find_property(cls, "location")) {
    p->g.g_object_set(e, "location", nullptr, nullptr);
  }
  p->Fail("video: the media names another address to fetch");
}

}  // namespace

// ---- the source ----

// A GET of the address from `from` on, redirects followed hop by hop.
base::Result<http::Response> Player::Impl::Fetch(int64_t from) {
  SONAVEL_ASSIGN_OR_RETURN(auto got, FetchAt(ctx, url, from));
  return std::move(got.first);
}

// A GET of `at`, every hop checked by the gate and the destination filter;
// the answer and the address of its last hop.
base::Result<std::pair<http::Response, base::url::URL>> Player::Impl::FetchAt(
    const base::Context& c, base::url::URL at, int64_t from) {
  for (int hop = 0;; ++hop) {
    std::string address = at.String();
    if (at.scheme != "http" && at.scheme != "https") return ErrAddress;
    SONAVEL_RETURN_IF_ERROR(netgate::Check("tcp", netgate::hostPort(at)));
    http::Request req{.url = address};
    req.headers.Set("User-Agent", "Sonavel/1");
    if (from > 0) req.headers.Set("Range", fmt::format("bytes={}-", from));
    SONAVEL_ASSIGN_OR_RETURN(http::Response r, transport->RoundTrip(c, std::move(req)));
    if (!IsRedirect(r.status)) {
      if (r.status != 200 && r.status != 206) {
        return base::Errorf("video: the address answered {} {}", r.status, r.reason);
      }
      return std::pair{std::move(r), std::move(at)};
    }
    if (hop + 1 >= kMaxRedirects) return base::Error::New("video: too many redirects");
    std::string location = r.headers.Get("Location");
    r.body.Close();
    SONAVEL_ASSIGN_OR_RETURN(at, at.Resolve(location));
  }
}

void Player::Impl::NeedData(GstElement* src) {
  if (hls) return NeedHlsData(src);
  std::vector<char> buf(kChunk);
  size_t n = 0;
  bool end = false;
  {
    std::scoped_lock lock(srcMu);
    if (sourceEnded) return;
    if (!body || bodyAt != offset) {
      body.reset();
      base::Result<http::Response> r = Fetch(offset);
      if (!r) {
        if (!closed) Fail(r.error().Text());
        g.gst_app_src_end_of_stream(reinterpret_cast<GstAppSrc*>(src));
        sourceEnded = true;
        return;
      }
      bodyAt = offset;
      // A server that ignores the range sends from the start: what lies
      // before the offset is read past.
      if (r->status == 200 && offset > 0) bodyAt = 0;
      body.emplace(std::move(*r));
    }
    while (bodyAt < offset) {
      size_t want = size_t(std::min<int64_t>(offset - bodyAt, int64_t(buf.size())));
      base::Result<size_t> got = body->body.Read(std::span(buf.data(), want));
      if (!got || *got == 0) break;
      bodyAt += int64_t(*got);
    }
    base::Result<size_t> got = body->body.Read(std::span(buf.data(), buf.size()));
    if (!got) {
      if (!closed) Fail("video: " + got.error().Text());
      end = true;
    } else if (*got == 0) {
      end = true;
    } else {
      n = *got;
      bodyAt += int64_t(n);
      offset += int64_t(n);
    }
    if (end) sourceEnded = true;
  }
  if (end) {
    g.gst_app_src_end_of_stream(reinterpret_cast<GstAppSrc*>(src));
    return;
  }
  GstBuffer* b = g.gst_buffer_new_allocate(nullptr, n, nullptr);
  g.gst_buffer_fill(b, 0, buf.data(), n);
  g.gst_app_src_push_buffer(reinterpret_cast<GstAppSrc*>(src), b);  // takes the buffer
}

// ---- HLS ----

// The answer to the first GET is an HLS document: the feed follows it, and
// the pipeline reads the transport stream it hands on.
bool Player::Impl::OpenHls(http::Response first) {
  std::string doc;
  {
    std::vector<char> buf(16 * 1024);
    for (;;) {
      base::Result<size_t> got = first.body.Read(std::span(buf.data(), buf.size()));
      if (!got) {
        if (!closed) Fail("video: " + got.error().Text());
        return false;
      }
      if (*got == 0) break;
      doc.append(buf.data(), *got);
      if (doc.size() > (1u << 20)) {
        Fail(std::string(ErrHlsTooLarge.Text()));
        return false;
      }
    }
  }
  HlsGet get = [this](const base::Context& c, const std::string& address) -> base::Result<HlsBody> {
    SONAVEL_ASSIGN_OR_RETURN(base::url::URL u, base::url::Parse(address));
    SONAVEL_ASSIGN_OR_RETURN(auto got, FetchAt(c, std::move(u), 0));
    auto r = std::make_shared<http::Response>(std::move(got.first));
    return HlsBody{.address = got.second.String(),
                   .read = [r](std::span<char> out) { return r->body.Read(out); }};
  };
  // The final address of the first answer is where the list's relative
  // addresses lead; the first GET followed the redirects already, so its
  // last hop is fetched again only if the list is reloaded.
  base::Result<std::unique_ptr<HlsFeed>> feed =
      HlsFeed::Open(ctx, std::move(get), base::SystemClock(), doc, url.String());
  if (!feed) {
    if (!closed) Fail(feed.error().Text());
    return false;
  }
  length = (*feed)->Length().count();
  auto [c, cancel] = base::WithCancel(ctx);
  std::scoped_lock lock(srcMu, stopMu);
  hls = std::move(*feed);
  feedCtx = c;
  feedStop = cancel;
  return true;
}

void Player::Impl::NeedHlsData(GstElement* src) {
  std::vector<char> buf(kChunk);
  bool discont = false;
  base::Result<size_t> got = size_t(0);
  base::Context c;
  {
    std::scoped_lock lock(srcMu);
    if (sourceEnded) return;
    c = feedCtx;
    got = hls->Read(c, std::span(buf.data(), buf.size()), &discont);
    if (!got || *got == 0) sourceEnded = true;
  }
  if (!got) {
    // A read ended by a restart (a seek) or a close is no failure.
    if (!closed && !c.Done()) Fail(got.error().Text());
    if (!c.Done()) g.gst_app_src_end_of_stream(reinterpret_cast<GstAppSrc*>(src));
    return;
  }
  if (*got == 0) {
    g.gst_app_src_end_of_stream(reinterpret_cast<GstAppSrc*>(src));
    return;
  }
  GstBuffer* b = g.gst_buffer_new_allocate(nullptr, *got, nullptr);
  g.gst_buffer_fill(b, 0, buf.data(), *got);
  if (discont) GST_BUFFER_FLAG_SET(b, GST_BUFFER_FLAG_DISCONT);
  g.gst_app_src_push_buffer(reinterpret_cast<GstAppSrc*>(src), b);  // takes the buffer
}

// A seek in an HLS stream: the transport stream cannot seek, so the
// pipeline goes back to READY (its source and demultiplexer start afresh)
// and the feed starts again at the segment that holds the position.
void Player::Impl::RestartHls(int64_t at) {
  if (hls->Live()) return;
  {
    std::scoped_lock lock(stopMu);
    feedStop();  // a read waiting on the network ends now
  }
  g.gst_element_set_state(pipeline, GST_STATE_READY);
  {
    auto [c, cancel] = base::WithCancel(ctx);
    std::scoped_lock lock(srcMu, stopMu);
    hlsBase = hls->Seek(std::chrono::nanoseconds(at)).count();
    sourceEnded = false;
    feedCtx = c;
    feedStop = cancel;
  }
  position = hlsBase;
  hlsFirst.reset();
  hlsRestarting = true;
  measuredFrom.reset();
  if (g.gst_element_set_state(pipeline, GST_STATE_PAUSED) == GST_STATE_CHANGE_FAILURE) {
    Fail("video: the media cannot be played");
  }
}

// A run of an HLS stream is ready: where its counting starts.
void Player::Impl::HlsPrerolled() {
  gint64 v = 0;
  if (g.gst_element_query_position(pipeline, GST_FORMAT_TIME, &v) && v >= 0) hlsFirst = v;
  if (!hlsRestarting) return;
  hlsRestarting = false;
  if (wantPlaying) g.gst_element_set_state(pipeline, GST_STATE_PLAYING);
}

// A transport stream cannot seek, so no seek carries a speed to the sinks:
// the segment that starts each run is stamped with it on its way into the
// picture sink and the tempo filter (which keeps the pitch), and a change
// of speed starts the run again where it plays.
void Player::Impl::StampRate(GstElement* e) {
  if (!e) return;
  GstPad* pad = g.gst_element_get_static_pad(e, "sink");
  if (!pad) return;
  g.gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM, OnSegment, this, nullptr);
  g.gst_object_unref(pad);
}

// ---- the sink ----

GstFlowReturn Player::Impl::Deliver(GstSample* s) {
  if (!s) return GST_FLOW_EOS;
  GstCaps* caps = g.gst_sample_get_caps(s);
  GstBuffer* b = g.gst_sample_get_buffer(s);
  int w = 0, h = 0, num = 0, den = 1;
  GstStructure* st = caps ? g.gst_caps_get_structure(caps, 0) : nullptr;
  if (st) {
    g.gst_structure_get_int(st, "width", &w);
    g.gst_structure_get_int(st, "height", &h);
    g.gst_structure_get_fraction(st, "framerate", &num, &den);
  }
  GstMapInfo map;
  if (b && w > 0 && h > 0 && w <= kMaxSide && h <= kMaxSide &&
      g.gst_buffer_map(b, &map, GST_MAP_READ)) {
    size_t row = size_t(w) * 4;
    size_t stride = map.size / size_t(h);
    if (stride >= row) {
      std::vector<uint32_t> words(size_t(w) * size_t(h));
      for (int y = 0; y < h; ++y) {
        std::memcpy(words.data() + size_t(y) * size_t(w), map.data + size_t(y) * stride, row);
      }
      image::Bitmap pic = image::Bitmap::FromPremultiplied(w, h, std::move(words));
      std::scoped_lock lock(frameMu);
      frame = std::move(pic);
      videoSize = {float(w), float(h)};
      fps = den > 0 ? double(num) / double(den) : 0;
    }
    g.gst_buffer_unmap(b, &map);
  }
  g.gst_mini_object_unref(GST_MINI_OBJECT_CAST(s));
  Changed();
  return GST_FLOW_OK;
}

// ---- the player's thread ----

void Player::Impl::Fail(std::string why) {
  {
    std::scoped_lock lock(mu);
    if (error.empty()) error = std::move(why);
  }
  failed = true;
  Changed();
}

void Player::Impl::Send(Command c) {
  std::scoped_lock lock(mu);
  commands.push_back(c);
  commandsCv.notify_all();
  // Wakes the bus wait of the player's thread.
  if (bus)
    g.gst_bus_post(bus, g.gst_message_new_application(nullptr, g.gst_structure_new_empty("wake")));
}

void Player::Impl::Run() {
  // The first answer decides what the pipeline is fed: its length, and
  // whether ranges (seeks) are possible.
  base::Result<http::Response> first = Fetch(0);
  if (!first) {
    if (!closed) Fail(first.error().Text());
    return;
  }
  if (IsHls(url, *first)) {
    if (!OpenHls(std::move(*first))) return;
  } else {
    std::scoped_lock lock(srcMu);
    size = first->contentLength;
    seekable = size > 0 && first->headers.Get("Accept-Ranges") == "bytes";
    body.emplace(std::move(*first));
    bodyAt = 0;
  }
  if (closed || !Build()) return;
  Loop();
  Teardown();
}

bool Player::Impl::Build() {
  pipeline = g.gst_element_factory_make("playbin", nullptr);
  GstElement* video = g.gst_element_factory_make("appsink", nullptr);
  GstElement* audio = g.gst_element_factory_make(o.audio ? "autoaudiosink" : "fakesink", nullptr);
  if (!pipeline || !video || !audio) {
    for (GstElement* e : {pipeline, video, audio}) {
      if (e) g.gst_object_unref(e);
    }
    pipeline = nullptr;
    Fail("video: GStreamer lacks playbin, appsink or an audio sink");
    return false;
  }
  // Pictures as the painter draws them (BGRA words are its premultiplied
  // ARGB on this byte order; video is opaque, so nothing to premultiply),
  // square pixels, no larger than a big screen.
  GstCaps* caps = g.gst_caps_from_string(
      "video/x-raw,format=BGRA,pixel-aspect-ratio=1/1,width=[1,4096],height=[1,4096]");
  g.g_object_set(video, "caps", caps, "emit-signals", TRUE, "max-buffers", guint(1), "drop", TRUE,
                 "sync", TRUE, nullptr);
  g.gst_mini_object_unref(GST_MINI_OBJECT_CAST(caps));
  g.g_signal_connect_data(video, "new-sample", G_CALLBACK(OnNewSample), this, nullptr,
                          GConnectFlags(0));
  g.g_signal_connect_data(video, "new-preroll", G_CALLBACK(OnNewPreroll), this, nullptr,
                          GConnectFlags(0));
  g.g_object_set(pipeline, "uri", "appsrc://", "video-sink", video, "audio-sink", audio, "flags",
                 o.audio ? kPlayFlagsAV : kPlayFlagsVideo, "volume", volume.load(), nullptr);
  // Speed changes keep the pitch.
  GstElement* tempo = g.gst_element_factory_make("scaletempo", nullptr);
  if (hls) {
    StampRate(video);
    StampRate(tempo);
  }
  if (tempo) g.g_object_set(pipeline, "audio-filter", tempo, nullptr);
  g.g_signal_connect_data(pipeline, "source-setup", G_CALLBACK(OnSourceSetup), this, nullptr,
                          GConnectFlags(0));
  g.g_signal_connect_data(pipeline, "element-setup", G_CALLBACK(OnElementSetup), this, nullptr,
                          GConnectFlags(0));
  {
    std::scoped_lock lock(mu);
    bus = g.gst_element_get_bus(pipeline);
  }
  native = reinterpret_cast<uintptr_t>(pipeline);
  if (g.gst_element_set_state(pipeline, GST_STATE_PAUSED) == GST_STATE_CHANGE_FAILURE) {
    Fail("video: the media cannot be played");
  }
  return true;
}

void Player::Impl::Loop() {
  for (;;) {
    GstMessage* m = g.gst_bus_timed_pop(bus, GST_MSECOND * 50);
    if (m) {
      Handle(m);
      g.gst_mini_object_unref(GST_MINI_OBJECT_CAST(m));
    }
    std::deque<Command> todo;
    {
      std::scoped_lock lock(mu);
      todo.swap(commands);
    }
    for (const Command& c : todo) {
      if (c.kind == Command::Kind::Close) return;
      Apply(c);
    }
    UpdatePosition();
  }
}

void Player::Impl::Teardown() {
  stop();  // any read of the source ends now
  native = 0;
  g.gst_element_set_state(pipeline, GST_STATE_NULL);
  {
    std::scoped_lock lock(mu);
    if (bus) g.gst_object_unref(bus);
    bus = nullptr;
  }
  g.gst_object_unref(pipeline);
  pipeline = nullptr;
  std::scoped_lock lock(srcMu);
  body.reset();
}

void Player::Impl::Handle(GstMessage* m) {
  switch (GST_MESSAGE_TYPE(m)) {
    case GST_MESSAGE_ERROR: {
      GError* err = nullptr;
      gchar* debug = nullptr;
      g.gst_message_parse_error(m, &err, &debug);
      if (debug) g.g_free(debug);
      Fail("video: " + g.Take(err));
      break;
    }
    case GST_MESSAGE_EOS:
      ended = true;
      if (length > 0) position = length.load();
      Changed();
      break;
    case GST_MESSAGE_ASYNC_DONE:
      if (hls && (!prerolled || hlsRestarting)) HlsPrerolled();
      if (!prerolled) AfterPreroll();
      Changed();
      break;
    case GST_MESSAGE_STATE_CHANGED:
      if (GST_MESSAGE_SRC(m) == GST_OBJECT_CAST(pipeline)) {
        GstState old = GST_STATE_NULL, now = GST_STATE_NULL;
        g.gst_message_parse_state_changed(m, &old, &now, nullptr);
        stateIsPlaying = now == GST_STATE_PLAYING;
        Changed();
      }
      break;
    case GST_MESSAGE_DURATION_CHANGED:
      if (!hls) length = -1;  // an HLS list's length is its segments' sum
      break;
    default:
      break;
  }
}

// The first time the media is ready: what was asked before it loaded.
void Player::Impl::AfterPreroll() {
  prerolled = true;
  ready = true;
  UpdatePosition();
  if (pendingSeek || rateChanged) {
    DoSeek(pendingSeek.value_or(position.load()), rate);
    pendingSeek.reset();
    rateChanged = false;
  }
  if (wantPlaying) g.gst_element_set_state(pipeline, GST_STATE_PLAYING);
}

void Player::Impl::DoSeek(int64_t at, double r) {
  if (length > 0) at = std::min(at, length.load());
  at = std::max<int64_t>(0, at);
  if (hls) return RestartHls(at);
  position = at;
  g.gst_element_seek(pipeline, r, GST_FORMAT_TIME,
                     GstSeekFlags(GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_ACCURATE), GST_SEEK_TYPE_SET,
                     at, GST_SEEK_TYPE_NONE, GST_CLOCK_TIME_NONE);
  measuredFrom.reset();
}

void Player::Impl::Apply(const Command& c) {
  using K = Command::Kind;
  switch (c.kind) {
    case K::Play:
      if (ended) {
        ended = false;
        if (prerolled) {
          DoSeek(0, rate);
        } else {
          pendingSeek = 0;
        }
      }
      if (prerolled) g.gst_element_set_state(pipeline, GST_STATE_PLAYING);
      break;
    case K::Pause:
      if (prerolled) g.gst_element_set_state(pipeline, GST_STATE_PAUSED);
      break;
    case K::Seek:
      ended = false;
      if (prerolled) {
        DoSeek(c.at, rate);
      } else {
        pendingSeek = c.at;
        position = c.at;
      }
      break;
    case K::Rate:
      if (hls) {
        if (hls->Live()) break;  // it plays as it comes
        hlsRate = c.value;
        if (prerolled) {
          RestartHls(position);
        } else {
          rateChanged = true;
        }
        break;
      }
      if (prerolled) {
        DoSeek(position, c.value);
      } else {
        rateChanged = true;
      }
      break;
    case K::Volume:
      g.g_object_set(pipeline, "volume", c.value, nullptr);
      break;
    case K::Close:
      break;
  }
  Changed();
}

void Player::Impl::UpdatePosition() {
  if (!prerolled || failed) return;
  auto now = std::chrono::steady_clock::now();
  if (now - lastPosition < kPositionEvery) return;
  lastPosition = now;
  gint64 v = 0;
  if (!hls && length <= 0 && g.gst_element_query_duration(pipeline, GST_FORMAT_TIME, &v) && v > 0) {
    length = v;
    Changed();  // the length is news to the views
  }
  // The speed as played: media time over the pipeline's running time, both
  // on GStreamer's clock (the sinks' segments say 1 when a tempo filter
  // does the work). The two cannot be read at once, so the running time is
  // read on both sides of the position: a pair further apart than
  // kReadingSpread (this thread lost the processor in between) ends no
  // measurement, or the gap over the span would skew the speed.
  GstClockTime before = g.gst_element_get_current_running_time(pipeline);
  bool positioned =
      !ended && g.gst_element_query_position(pipeline, GST_FORMAT_TIME, &v) && v >= 0;
  if (positioned && !hls) position = v;
  if (positioned && hls && hlsFirst && !hlsRestarting) {
    position = hlsBase + std::max<int64_t>(0, v - *hlsFirst);
  }
  GstClockTime after = g.gst_element_get_current_running_time(pipeline);
  if (!stateIsPlaying || ended || before == GST_CLOCK_TIME_NONE || after == GST_CLOCK_TIME_NONE) {
    measuredFrom.reset();
    return;
  }
  int64_t spread = int64_t(after) - int64_t(before);
  if (!positioned || spread < 0 || spread > kReadingSpread) return;
  int64_t running = int64_t(before) + spread / 2;
  if (!measuredFrom) {
    measuredFrom = {running, v};
  } else if (running - measuredFrom->first >= 200'000'000) {
    double r = double(v - measuredFrom->second) / double(running - measuredFrom->first);
    if (r > 0) segmentRate = r;
    measuredFrom = {running, v};
  }
}

// ---- Player ----

base::Result<std::shared_ptr<Player>> Player::Open(std::string_view address, PlayerOptions o) {
  base::Result<base::url::URL> u = base::url::Parse(address);
  if (!u || (u->scheme != "http" && u->scheme != "https") || u->Hostname().empty()) {
    return ErrAddress;
  }
  // Offline mode refuses here, before anything is resolved or sent.
  SONAVEL_RETURN_IF_ERROR(netgate::Check("tcp", netgate::hostPort(*u)));
  SONAVEL_ASSIGN_OR_RETURN(const Gst* g, LoadGst());
  auto impl = std::make_shared<Impl>(*g, std::move(o), std::move(*u));
  std::function<bool(const base::netaddr::Addr&)> blocked = impl->o.blocked;
  if (!blocked)
    blocked = [](const base::netaddr::Addr& a) { return streamio::destfilter::IsBlockedAddr(a); };
  http::TransportOptions opts;
  opts.proxy = {};  // direct: the destination filter judges the real peer
  opts.dialer = netgate::Dial(
      http::ControlDialer([blocked](std::string_view, std::string_view,
                                    const base::netaddr::AddrPort& peer) -> base::Result<void> {
        if (blocked(peer.addr)) {
          return base::Errorf("{}: {}", streamio::destfilter::ErrDestinationNotAllowed,
                              base::S(peer.String(), 64));
        }
        return base::Ok();
      }));
  opts.dialTimeout = 15s;
  opts.headerTimeout = 30s;
  opts.maxIdleConns = 2;
  opts.tls = impl->o.tls;
  impl->transport = http::Transport::New(std::move(opts));
  netgate::Track(impl->transport);
  Impl* p = impl.get();
  impl->thread = std::thread([p] { p->Run(); });
  return std::shared_ptr<Player>(new Player(std::move(impl)));
}

Player::~Player() {
  Close();
  if (impl_->thread.joinable()) impl_->thread.join();
}

void Player::Play() {
  impl_->wantPlaying = true;
  impl_->Send({Command::Kind::Play});
}

void Player::Pause() {
  impl_->wantPlaying = false;
  impl_->Send({Command::Kind::Pause});
}

void Player::Seek(Duration at) {
  int64_t ns = std::max<int64_t>(0, at.count());
  if (int64_t len = impl_->length; len > 0) ns = std::min(ns, len);
  impl_->position = ns;
  impl_->ended = false;
  impl_->Send({Command::Kind::Seek, ns});
}

void Player::Close() {
  if (impl_->closed.exchange(true)) return;
  impl_->stop();
  impl_->Send({Command::Kind::Close});
}

bool Player::Playing() const {
  const Impl& m = *impl_;
  return m.stateIsPlaying && m.wantPlaying && !m.ended && !m.failed && !m.closed;
}
bool Player::Ended() const { return impl_->ended && !impl_->closed; }
bool Player::Failed() const { return impl_->failed; }
bool Player::Ready() const { return impl_->ready && !impl_->closed; }
bool Player::Closed() const { return impl_->closed; }

std::string Player::Error() const {
  std::scoped_lock lock(impl_->mu);
  return impl_->error;
}

Duration Player::Position() const { return Duration(impl_->position.load()); }
Duration Player::Length() const { return Duration(impl_->length.load()); }
double Player::Volume() const { return impl_->volume; }

void Player::SetVolume(double v) {
  if (std::isnan(v)) return;
  v = std::clamp(v, 0.0, 1.0);
  impl_->volume = v;
  impl_->Send({Command::Kind::Volume, 0, v});
}

double Player::Rate() const { return impl_->rate; }
double Player::PlayingRate() const { return impl_->segmentRate; }

void Player::SetRate(double r) {
  if (!std::isfinite(r) || r < 0.25 || r > 4) return;
  impl_->rate = r;
  impl_->Send({Command::Kind::Rate, 0, r});
}

uintptr_t Player::NativePlayer() const { return impl_->closed ? 0 : impl_->native.load(); }

image::Bitmap Player::CurrentFrame() const {
  std::scoped_lock lock(impl_->frameMu);
  return impl_->frame;
}

double Player::FrameRate() const {
  std::scoped_lock lock(impl_->frameMu);
  return impl_->fps;
}

Size Player::VideoSize() const {
  std::scoped_lock lock(impl_->frameMu);
  return impl_->videoSize;
}

}  // namespace sonavel::framework::video
