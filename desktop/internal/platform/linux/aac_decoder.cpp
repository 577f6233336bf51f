#include "platform/linux/aac_decoder.h"

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string_view>
#include <vector>

#include "platform/linux/gst_lib.h"

namespace sonavel::platform::linux {

namespace {

constexpr auto kDrainWait = std::chrono::seconds(5);  // per pull after the end of input
// After the end of input the reader waits for PCM, and the streaming thread
// wakes it once this many buffers are queued (or the stream has ended), not
// at every buffer: a wake-up per decoded frame, both sides' futex calls and
// context switches, cost about as much as the decoding itself.
constexpr size_t kWakeBatch = 64;

struct Choice {
  std::string_view format;
  std::vector<std::string> decoders;  // first present wins
};

bool HasElement(const GstLib& g, const char* name) {
  GstElementFactory* f = g.gst_element_factory_find(name);
  if (!f) return false;
  g.gst_object_unref(f);
  return true;
}

class AACDecoder final : public probe::Decoder {
 public:
  explicit AACDecoder(const GstLib& g) : g_(g) {}
  ~AACDecoder() override { base::Ignore(Close()); }

  base::Error Build(std::string_view format, std::string_view element) {
    element_ = element;
    std::string desc = fmt::format(
        "appsrc name=src format=bytes caps=\"audio/mpeg,mpegversion=4,stream-format={}\" ! "
        "aacparse "
        "! {} ! audioconvert ! audio/x-raw,format=F32LE,layout=interleaved ! appsink name=sink "
        "sync=false",
        format, element);
    GError* err = nullptr;
    pipeline_ = g_.gst_parse_launch(desc.c_str(), &err);
    if (!pipeline_) return g_.TakeError(err);
    if (err) g_.g_error_free(err);
    GstBin* bin = reinterpret_cast<GstBin*>(pipeline_);
    src_ = g_.gst_bin_get_by_name(bin, "src");
    sink_ = g_.gst_bin_get_by_name(bin, "sink");
    bus_ = g_.gst_element_get_bus(pipeline_);
    if (!src_ || !sink_ || !bus_) {
      base::Ignore(Close());
      return base::Error::New("linux: GStreamer pipeline without appsrc or appsink");
    }
    // The sink's copy of the last buffer is never read here; keeping it
    // costs a lock and a reference per buffer.
    g_.gst_util_set_object_arg(reinterpret_cast<GObject*>(sink_), "enable-last-sample", "false");
    GstAppSinkCallbacks cb{};
    cb.eos = &AACDecoder::OnEOS;
    cb.new_sample = &AACDecoder::OnSample;
    g_.gst_app_sink_set_callbacks(reinterpret_cast<GstAppSink*>(sink_), &cb, this, nullptr);
    g_.gst_element_set_state(pipeline_, GST_STATE_PLAYING);
    return {};
  }

  base::io::ReadResult Write(std::span<const std::byte> in) override {
    if (closed_) return {0, ErrClosed};
    if (err_) return {0, err_};
    if (in.empty()) return {0, {}};
    GstBuffer* buf = g_.gst_buffer_new_allocate(nullptr, in.size(), nullptr);
    if (!buf) return {0, base::Error::New("linux: gst_buffer_new_allocate failed")};
    g_.gst_buffer_fill(buf, 0, in.data(), in.size());
    GstFlowReturn flow = g_.gst_app_src_push_buffer(reinterpret_cast<GstAppSrc*>(src_), buf);
    if (flow != GST_FLOW_OK) {
      err_ = base::Error::New(fmt::format("linux: gst_app_src_push_buffer: flow {}", int(flow)));
      if (base::Error bus = BusError()) err_ = bus;
      return {0, err_};
    }
    return {in.size(), {}};
  }

  base::Error CloseWrite() override {
    if (closed_) return ErrClosed;
    if (!eof_) {
      eof_ = true;
      g_.gst_app_src_end_of_stream(reinterpret_cast<GstAppSrc*>(src_));
    }
    return {};
  }

  platform::Format Format() const override { return format_; }

  // The PCM of one decoded buffer (or what is left of it), copied once,
  // straight from the buffer's mapped floats into `out`.
  base::io::ReadResult Read(std::span<float> out) override {
    if (closed_) return {0, ErrClosed};
    if (err_) return {0, err_};
    for (;;) {
      if (next_ == taken_.size()) {
        bool ended = false;
        if (!Take(ended)) {
          base::Error e = NoPCM(ended);
          if (e) err_ = e;
          return {0, e};
        }
      }
      Entry& cur = taken_[next_];
      if (cur.caps) {
        base::Error e = SetFormat(cur.caps);
        g_.gst_mini_object_unref(GST_MINI_OBJECT_CAST(cur.caps));
        cur.caps = nullptr;
        if (e) {
          err_ = e;
          return {0, e};
        }
      }
      const size_t floats = cur.map.size / 4;
      if (floats > off_ && format_.Channels <= 0) {
        err_ = base::Error::New("linux: GStreamer PCM caps without rate or channels");
        return {0, err_};
      }
      const size_t ch = static_cast<size_t>(std::max(format_.Channels, 1));
      const size_t n = std::min(floats - std::min(off_, floats), out.size() / ch * ch);
      if (n > 0) std::memcpy(out.data(), cur.map.data + off_ * 4, n * 4);
      off_ += n;
      if (off_ >= floats) {
        done_.push_back(cur);
        cur = {};
        ++next_;
        off_ = 0;
      }
      if (n > 0 || floats > 0) return {n, {}};
    }
  }

  base::Error Close() override {
    if (closed_) return {};
    closed_ = true;
    // The streaming thread has stopped, and its callbacks with it, once the
    // pipeline is in NULL: what they left is the reader's to free.
    if (pipeline_) g_.gst_element_set_state(pipeline_, GST_STATE_NULL);
    for (std::vector<Entry>* v : {&taken_, &ready_, &done_, &spent_, &freeing_}) {
      for (Entry& e : *v) Release(e);
      v->clear();
    }
    if (lastCaps_) g_.gst_mini_object_unref(GST_MINI_OBJECT_CAST(lastCaps_));
    lastCaps_ = nullptr;
    for (GstObject* o :
         {reinterpret_cast<GstObject*>(src_), reinterpret_cast<GstObject*>(sink_),
          reinterpret_cast<GstObject*>(bus_), reinterpret_cast<GstObject*>(pipeline_)}) {
      if (o) g_.gst_object_unref(o);
    }
    return {};
  }

 private:
  // A decoded buffer, one reference held; with the caps it came with when
  // they differ from the previous buffer's (one reference), else null. The
  // streaming thread maps it for reading and unmaps it, so the reader's copy
  // is a plain memcpy that never writes GStreamer's buffer and memory
  // headers: the two threads run on different cores, and every header line
  // the reader wrote (a map's lock count) had to travel back to the
  // streaming thread before it could free or reuse that memory.
  struct Entry {
    GstBuffer* buf = nullptr;
    GstCaps* caps = nullptr;
    GstMapInfo map{};
  };

  // Unmaps and drops what an entry holds; for the streaming thread, or
  // after it has stopped.
  void Release(Entry& e) {
    if (e.buf) {
      g_.gst_buffer_unmap(e.buf, &e.map);
      g_.gst_mini_object_unref(GST_MINI_OBJECT_CAST(e.buf));
    }
    if (e.caps) g_.gst_mini_object_unref(GST_MINI_OBJECT_CAST(e.caps));
    e = {};
  }

  base::Error BusError() {
    GstMessage* m = g_.gst_bus_pop_filtered(bus_, GST_MESSAGE_ERROR);
    if (!m) return {};
    GError* err = nullptr;
    gchar* debug = nullptr;
    g_.gst_message_parse_error(m, &err, &debug);
    g_.g_free(debug);
    g_.gst_mini_object_unref(GST_MINI_OBJECT_CAST(m));
    return g_.TakeError(err);
  }

  // Streaming thread: takes the sample appsink has just queued, so appsink's
  // queue stays empty and the reader never contends for its lock, and frees
  // the buffers the reader has copied from: freed here, they go back to the
  // allocator of the thread that made them instead of taking its lock from
  // the reader's side.
  static GstFlowReturn OnSample(GstAppSink* sink, gpointer self) {
    auto* d = static_cast<AACDecoder*>(self);
    const GstLib& g = d->g_;
    GstSample* s = g.gst_app_sink_try_pull_sample(sink, 0);
    if (!s) return GST_FLOW_OK;
    GstBuffer* b = g.gst_sample_get_buffer(s);
    if (!b) {
      g.gst_mini_object_unref(GST_MINI_OBJECT_CAST(s));
      return GST_FLOW_OK;
    }
    Entry e{reinterpret_cast<GstBuffer*>(g.gst_mini_object_ref(GST_MINI_OBJECT_CAST(b))), nullptr};
    if (!g.gst_buffer_map(e.buf, &e.map, GST_MAP_READ)) {
      g.gst_mini_object_unref(GST_MINI_OBJECT_CAST(e.buf));
      g.gst_mini_object_unref(GST_MINI_OBJECT_CAST(s));
      return GST_FLOW_ERROR;
    }
    GstCaps* caps = g.gst_sample_get_caps(s);
    if (caps && caps != d->lastCaps_) {
      if (d->lastCaps_) g.gst_mini_object_unref(GST_MINI_OBJECT_CAST(d->lastCaps_));
      d->lastCaps_ = reinterpret_cast<GstCaps*>(g.gst_mini_object_ref(GST_MINI_OBJECT_CAST(caps)));
      e.caps = reinterpret_cast<GstCaps*>(g.gst_mini_object_ref(GST_MINI_OBJECT_CAST(caps)));
    }
    g.gst_mini_object_unref(GST_MINI_OBJECT_CAST(s));
    bool wake = false;
    {
      std::scoped_lock lock(d->mu_);
      d->ready_.push_back(e);
      d->freeing_.swap(d->spent_);
      if (d->waiting_ && d->ready_.size() >= kWakeBatch) {
        d->waiting_ = false;
        wake = true;
      }
    }
    // Notified after the lock is released, so the reader does not wake only
    // to wait for it. The decoder outlives this call: Close stops the
    // streaming thread before anything is freed.
    if (wake) d->wake_.notify_one();
    for (Entry& f : d->freeing_) d->Release(f);
    d->freeing_.clear();
    return GST_FLOW_OK;
  }

  // Streaming thread: the end of stream reached appsink, after its last
  // sample.
  static void OnEOS(GstAppSink*, gpointer self) {
    auto* d = static_cast<AACDecoder*>(self);
    {
      std::scoped_lock lock(d->mu_);
      d->sinkEOS_ = true;
      d->waiting_ = false;
    }
    d->wake_.notify_one();
  }

  // Moves the buffers decoded so far to the reader and hands back those it
  // has copied from. Before the end of input never waits; after it, with
  // none ready, waits for a batch, the end of stream or kDrainWait. False
  // with none taken; `ended` then says whether the stream has ended.
  bool Take(bool& ended) {
    taken_.clear();
    next_ = 0;
    off_ = 0;
    std::unique_lock lock(mu_);
    if (ready_.empty() && eof_ && !sinkEOS_) {
      const auto deadline = std::chrono::steady_clock::now() + kDrainWait;
      while (ready_.size() < kWakeBatch && !sinkEOS_) {
        waiting_ = true;
        if (wake_.wait_until(lock, deadline) == std::cv_status::timeout) break;
      }
      waiting_ = false;
    }
    taken_.swap(ready_);
    if (spent_.empty()) {
      spent_.swap(done_);
    } else {
      spent_.insert(spent_.end(), done_.begin(), done_.end());
      done_.clear();
    }
    ended = sinkEOS_;
    return !taken_.empty();
  }

  // Why a Read gives nothing: a pipeline error, no PCM yet (no error), the
  // end, or nothing at all after the input ended.
  base::Error NoPCM(bool ended) {
    if (base::Error bus = BusError()) return bus;
    if (!eof_) return {};
    if (ended || g_.gst_app_sink_is_eos(reinterpret_cast<GstAppSink*>(sink_))) {
      return base::io::EOFError();
    }
    return base::Error::New("linux: GStreamer gave no PCM and no end of stream");
  }

  base::Error SetFormat(GstCaps* caps) {
    GstStructure* st = g_.gst_caps_get_structure(caps, 0);
    gint rate = 0, ch = 0;
    if (!st || !g_.gst_structure_get_int(st, "rate", &rate) ||
        !g_.gst_structure_get_int(st, "channels", &ch) || rate <= 0 || ch <= 0) {
      return base::Error::New("linux: GStreamer PCM caps without rate or channels");
    }
    format_ = {rate, ch};
    return {};
  }

  const GstLib& g_;
  std::string element_;
  GstElement* pipeline_ = nullptr;
  GstElement* src_ = nullptr;
  GstElement* sink_ = nullptr;
  GstBus* bus_ = nullptr;
  platform::Format format_;  // of the buffer being read
  bool eof_ = false, closed_ = false;
  base::Error err_;  // sticky

  // The reader's: the buffers taken, the one being read (next_, off_ floats
  // into it), and those copied from, to be handed back for freeing.
  std::vector<Entry> taken_;
  size_t next_ = 0, off_ = 0;
  std::vector<Entry> done_;

  // The streaming thread's: the caps of its last buffer (one reference) and
  // the buffers it is freeing.
  GstCaps* lastCaps_ = nullptr;
  std::vector<Entry> freeing_;

  // Between the two.
  std::mutex mu_;
  std::condition_variable wake_;
  std::vector<Entry> ready_;  // guarded by mu_: decoded, not yet taken
  std::vector<Entry> spent_;  // guarded by mu_: copied from, to be freed
  bool sinkEOS_ = false;      // guarded by mu_
  bool waiting_ = false;      // guarded by mu_: the reader waits for a batch
};

struct ADTSDecoderNames {
  std::mutex mu;
  std::vector<std::string> names;  // guarded by mu; empty: the program's own list
};

ADTSDecoderNames& TestADTSDecoders() {
  static ADTSDecoderNames n;
  return n;
}

base::Result<Choice> ChoiceFor(Container c) {
  if (c == Container::kADTS) {
    ADTSDecoderNames& t = TestADTSDecoders();
    std::scoped_lock lock(t.mu);
    if (!t.names.empty()) return Choice{"adts", t.names};
    return Choice{"adts", {"avdec_aac", "fdkaacdec", "avdec_aac_fixed"}};
  }
  if (c == Container::kLOAS) return Choice{"loas", {"avdec_aac_latm"}};
  return base::Errorf("linux: AAC container {}: {}", String(c), ErrUnsupported);
}

// The decoder element for the container, or the missing-codec error.
base::Result<std::string> Element(const GstLib& g, Container c, const Choice& ch) {
  bool baseMissing =
      !HasElement(g, "appsrc") || !HasElement(g, "appsink") || !HasElement(g, "audioconvert");
  bool goodMissing = !HasElement(g, "aacparse");
  std::string element;
  for (const std::string& d : ch.decoders) {
    if (HasElement(g, d.c_str())) {
      element = d;
      break;
    }
  }
  if (baseMissing || goodMissing || element.empty()) {
    return CodecMissing(
        baseMissing, goodMissing, element.empty(),
        base::Error::New(fmt::format("linux: no GStreamer elements for {} AAC", String(c))));
  }
  return element;
}

}  // namespace

base::Result<std::unique_ptr<probe::Decoder>> NewAACDecoder(Container c) {
  SONAVEL_ASSIGN_OR_RETURN(const GstLib* g, Gst());
  SONAVEL_ASSIGN_OR_RETURN(Choice ch, ChoiceFor(c));
  SONAVEL_ASSIGN_OR_RETURN(std::string element, Element(*g, c, ch));
  auto d = std::make_unique<AACDecoder>(*g);
  SONAVEL_RETURN_IF_ERROR(d->Build(ch.format, element));
  return std::unique_ptr<probe::Decoder>(std::move(d));
}

void SetADTSDecoders(std::vector<std::string> names) {
  ADTSDecoderNames& t = TestADTSDecoders();
  std::scoped_lock lock(t.mu);
  t.names = std::move(names);
}

base::Result<std::string> ADTSElement() {
  SONAVEL_ASSIGN_OR_RETURN(const GstLib* g, Gst());
  SONAVEL_ASSIGN_OR_RETURN(Choice ch, ChoiceFor(Container::kADTS));
  return Element(*g, Container::kADTS, ch);
}

}  // namespace sonavel::platform::linux
