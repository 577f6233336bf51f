/*
 * Turns compressed AAC into float PCM by pushing bytes into a GStreamer pipeline and pulling
 * decoded samples back out. NewAACDecoder gets the function table, picks the first installed
 * decoder element for the container and builds the pipeline around it. From then on Write feeds
 * appsrc, CloseWrite marks the end of input, and Read hands out a stash that Pull and Stash refill
 * one sample at a time. Write and Read share one sticky error, so a failure in either direction
 * stops both.
 */
#include "platform/linux/aac_decoder.h"

#include <algorithm>
#include <mutex>
#include <string_view>
#include <vector>

#include "platform/linux/gst_lib.h"

namespace sonavel::platform::linux {

namespace {

// How long a pull waits for PCM once the input has ended: the pipeline's
// last buffers and its end of stream are still on their way.
constexpr GstClockTime kDrainWait = 5'000'000'000;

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
    // The name= properties are how appsrc and appsink are found again below, so a renamed one
    // needs its lookup changed too. Each lookup, like the bus call, returns a reference that Close
    // gives back.
    std::string desc = fmt::format(
        "appsrc name=src format=bytes caps=\"audio/mpeg,mpegversion=4,stream-format={}\" ! "
        "aacparse "
        "! {} ! audioconvert ! audio/x-raw,format=F32LE,layout=interleaved ! appsink name=sink "
        "sync=false",
        format, element);
    GError* err = nullptr;
    pipeline_ = g_.gst_parse_launch(desc.c_str(), &err);
    if (!pipeline_) return g_.TakeError(err);
    // gst_parse_launch can return a pipeline and still set the error for a recoverable problem, so
    // it is freed here even on success.
    if (err) g_.g_error_free(err);
    GstBin* bin = reinterpret_cast<GstBin*>(pipeline_);
    src_ = g_.gst_bin_get_by_name(bin, "src");
    sink_ = g_.gst_bin_get_by_name(bin, "sink");
    bus_ = g_.gst_element_get_bus(pipeline_);
    if (!src_ || !sink_ || !bus_) {
      base::Ignore(Close());
      return base::Error::New("linux: GStreamer pipeline without appsrc or appsink");
    }
    g_.gst_element_set_state(pipeline_, GST_STATE_PLAYING);
    return {};
  }

  base::io::ReadResult Write(std::span<const std::byte> in) override {
    if (closed_) return {0, ErrClosed};
    if (err_) return {0, err_};
    if (in.empty()) return {0, {}};
    // gst_buffer_fill copies the input, so the caller may reuse its memory after the call. The
    // push takes over the buffer whatever flow it returns, which is why no path here unrefs it.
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
    // eof_ also switches Pull from polling to waiting. Repeated calls succeed without sending a
    // second end of stream.
    if (!eof_) {
      eof_ = true;
      g_.gst_app_src_end_of_stream(reinterpret_cast<GstAppSrc*>(src_));
    }
    return {};
  }

  platform::Format Format() const override { return format_; }

  // The stash's PCM, whole frames only; one pull when it is used up.
  base::io::ReadResult Read(std::span<float> out) override {
    if (closed_) return {0, ErrClosed};
    if (err_) return {0, err_};
    // Pulling only when the stash is used up keeps format_ true for the floats still to be handed
    // out, since a new sample may change it.
    if (pos_ == stashN_) {
      if (base::Error e = Pull()) {
        // End of stream is stored like a failure, so later reads report it again without another
        // wait.
        err_ = e;
        return {0, e};
      }
      if (pos_ == stashN_) return {0, {}};
    }
    if (format_.Channels <= 0) {
      err_ = base::Error::New("linux: GStreamer PCM caps without rate or channels");
      return {0, err_};
    }
    const size_t ch = static_cast<size_t>(format_.Channels);
    // Rounds the room in out down to whole frames: with stereo, 1001 floats of room take at most
    // 1000. Room for less than one frame gives 0 and no error, the same answer as no PCM yet.
    const size_t n = std::min(stashN_ - pos_, out.size() / ch * ch);
    std::copy_n(stash_.begin() + static_cast<std::ptrdiff_t>(pos_), n, out.begin());
    pos_ += n;
    return {n, {}};
  }

  base::Error Close() override {
    if (closed_) return {};
    closed_ = true;
    if (lastCaps_) g_.gst_mini_object_unref(GST_MINI_OBJECT_CAST(lastCaps_));
    lastCaps_ = nullptr;
    // GStreamer requires an element to be in the NULL state before its last reference goes. A
    // Build that failed halfway leaves some pointers null, hence the checks here and in the loop.
    if (pipeline_) g_.gst_element_set_state(pipeline_, GST_STATE_NULL);
    for (GstObject* o :
         {reinterpret_cast<GstObject*>(src_), reinterpret_cast<GstObject*>(sink_),
          reinterpret_cast<GstObject*>(bus_), reinterpret_cast<GstObject*>(pipeline_)}) {
      if (o) g_.gst_object_unref(o);
    }
    return {};
  }

 private:
  // Takes one error message off the bus without waiting; no message gives an empty error. The
  // parsed error is a copy, so it outlives the message.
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

  // Takes one sample from appsink into the stash. Before the end of input
  // it never waits: no sample then means no PCM yet. After it, a pull waits
  // up to kDrainWait, and no sample is the end of stream or a stuck
  // pipeline.
  base::Error Pull() {
    GstAppSink* sink = reinterpret_cast<GstAppSink*>(sink_);
    GstSample* s = g_.gst_app_sink_try_pull_sample(sink, eof_ ? kDrainWait : 0);
    if (!s) {
      // The bus is asked first, so a decoding failure is reported as itself and not as a missing
      // end of stream.
      if (base::Error bus = BusError()) return bus;
      if (!eof_) return {};
      if (g_.gst_app_sink_is_eos(sink)) return base::io::EOFError();
      return base::Error::New("linux: GStreamer gave no PCM and no end of stream");
    }
    base::Error err = Stash(s);
    g_.gst_mini_object_unref(GST_MINI_OBJECT_CAST(s));
    return err;
  }

  base::Error Stash(GstSample* s) {
    GstCaps* caps = g_.gst_sample_get_caps(s);
    // Comparing pointers skips the parse while the caps object stays the same. This works because
    // lastCaps_ holds a reference: without it the old caps could be freed and new ones appear at
    // the same address.
    if (caps != lastCaps_) {
      GstStructure* st = caps ? g_.gst_caps_get_structure(caps, 0) : nullptr;
      gint rate = 0, ch = 0;
      if (!st || !g_.gst_structure_get_int(st, "rate", &rate) ||
          !g_.gst_structure_get_int(st, "channels", &ch) || rate <= 0 || ch <= 0) {
        return base::Error::New("linux: GStreamer PCM caps without rate or channels");
      }
      format_ = {rate, ch};
      if (lastCaps_) g_.gst_mini_object_unref(GST_MINI_OBJECT_CAST(lastCaps_));
      lastCaps_ = reinterpret_cast<GstCaps*>(g_.gst_mini_object_ref(GST_MINI_OBJECT_CAST(caps)));
    }
    GstBuffer* b = g_.gst_sample_get_buffer(s);
    if (!b) return {};
    // Bytes to F32LE floats: 8192 bytes give 2048 floats, or 1024 stereo frames.
    const size_t floats = g_.gst_buffer_get_size(b) / 4;
    if (floats > 0 && format_.Channels <= 0) {
      return base::Error::New("linux: GStreamer PCM caps without rate or channels");
    }
    if (stash_.size() < floats) stash_.resize(floats);
    stashN_ = floats;
    g_.gst_buffer_extract(b, 0, stash_.data(), floats * 4);
    pos_ = 0;
    return {};
  }

  const GstLib& g_;
  std::string element_;
  GstElement* pipeline_ = nullptr;
  GstElement* src_ = nullptr;
  GstElement* sink_ = nullptr;
  GstBus* bus_ = nullptr;
  platform::Format format_;      // of the last sample's caps
  GstCaps* lastCaps_ = nullptr;  // of the last sample, one reference held
  std::vector<float> stash_;     // grown to the largest buffer, reused
  size_t stashN_ = 0, pos_ = 0;  // floats of the last buffer in stash_, and handed out
  bool eof_ = false, closed_ = false;
  base::Error err_;  // sticky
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
    // The names are copied into the Choice under the lock, so a later SetADTSDecoders does not
    // disturb a decoder being made.
    std::scoped_lock lock(t.mu);
    if (!t.names.empty()) return Choice{"adts", t.names};
    return Choice{"adts", {"avdec_aac", "fdkaacdec", "avdec_aac_fixed"}};
  }
  if (c == Container::kLOAS) return Choice{"loas", {"avdec_aac_latm"}};
  return base::Errorf("linux: AAC container {}: {}", String(c), ErrUnsupported);
}

// The decoder element for the container, or the missing-codec error.
base::Result<std::string> Element(const GstLib& g, Container c, const Choice& ch) {
  // The three plugin sets are judged separately before any return, so one error can flag each set
  // that is missing.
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
