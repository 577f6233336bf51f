#include "platform/linux/aac_decoder.h"

#include <array>
#include <string_view>
#include <vector>

#include "platform/linux/gst_lib.h"

namespace sonavel::platform::linux {

namespace {

constexpr GstClockTime kDrainWait = 5'000'000'000;  // 5 s per pull after the end of input

struct Choice {
  std::string_view format;
  std::vector<std::string_view> decoders;  // first present wins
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

  base::io::ReadResult Read(std::span<float> out) override {
    if (closed_) return {0, ErrClosed};
    if (err_) return {0, err_};
    if (pos_ == stash_.size()) {
      size_t given = 0;
      if (base::Error e = Pull(out, given)) {
        err_ = e;
        return {0, e};
      }
      if (given > 0) return {given, {}};
      if (pos_ == stash_.size()) return {0, {}};
    }
    if (format_.Channels <= 0) {
      err_ = base::Error::New("linux: GStreamer PCM caps without rate or channels");
      return {0, err_};
    }
    size_t ch = static_cast<size_t>(format_.Channels);
    size_t n = std::min(stash_.size() - pos_, out.size() / ch * ch);
    std::copy_n(stash_.begin() + static_cast<std::ptrdiff_t>(pos_), n, out.begin());
    pos_ += n;
    return {n, {}};
  }

  base::Error Close() override {
    if (closed_) return {};
    closed_ = true;
    if (caps_) g_.gst_mini_object_unref(GST_MINI_OBJECT_CAST(caps_));
    caps_ = nullptr;
    if (pipeline_) g_.gst_element_set_state(pipeline_, GST_STATE_NULL);
    for (GstObject* o :
         {reinterpret_cast<GstObject*>(src_), reinterpret_cast<GstObject*>(sink_),
          reinterpret_cast<GstObject*>(bus_), reinterpret_cast<GstObject*>(pipeline_)}) {
      if (o) g_.gst_object_unref(o);
    }
    return {};
  }

 private:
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

  // Pulls one sample. Its PCM goes straight into `out` when it fits there
  // whole (`given` floats), else into the stash.
  base::Error Pull(std::span<float> out, size_t& given) {
    GstSample* s = g_.gst_app_sink_try_pull_sample(reinterpret_cast<GstAppSink*>(sink_),
                                                   eof_ ? kDrainWait : 0);
    if (!s) {
      if (base::Error bus = BusError()) return bus;
      if (!eof_) return {};
      if (g_.gst_app_sink_is_eos(reinterpret_cast<GstAppSink*>(sink_))) return base::io::EOFError();
      return base::Error::New("linux: GStreamer gave no PCM and no end of stream");
    }
    base::Error err = TakeSample(s, out, given);
    g_.gst_mini_object_unref(GST_MINI_OBJECT_CAST(s));
    return err;
  }

  base::Error TakeSample(GstSample* s, std::span<float> out, size_t& given) {
    GstCaps* caps = g_.gst_sample_get_caps(s);
    if (caps && caps != caps_) {
      GstStructure* st = g_.gst_caps_get_structure(caps, 0);
      gint rate = 0, ch = 0;
      if (!st || !g_.gst_structure_get_int(st, "rate", &rate) ||
          !g_.gst_structure_get_int(st, "channels", &ch) || rate <= 0 || ch <= 0) {
        return base::Error::New("linux: GStreamer PCM caps without rate or channels");
      }
      format_ = {rate, ch};
      if (caps_) g_.gst_mini_object_unref(GST_MINI_OBJECT_CAST(caps_));
      caps_ = reinterpret_cast<GstCaps*>(g_.gst_mini_object_ref(GST_MINI_OBJECT_CAST(caps)));
    }
    GstBuffer* b = g_.gst_sample_get_buffer(s);
    if (!b) return {};
    size_t floats = g_.gst_buffer_get_size(b) / 4;
    if (floats > 0 && format_.Channels <= 0) {
      return base::Error::New("linux: GStreamer PCM caps without rate or channels");
    }
    // A buffer of whole frames that fits the caller's: one copy, no stash.
    const size_t ch = static_cast<size_t>(std::max(format_.Channels, 1));
    if (floats > 0 && floats % ch == 0 && floats <= out.size()) {
      given = g_.gst_buffer_extract(b, 0, out.data(), floats * 4) / 4;
      return {};
    }
    if (stash_.capacity() < floats) stash_.reserve(floats);
    stash_.resize(floats);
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
  platform::Format format_;
  GstCaps* caps_ = nullptr;   // of the last sample, one reference held
  std::vector<float> stash_;  // the last pulled buffer, reused
  size_t pos_ = 0;
  bool eof_ = false, closed_ = false;
  base::Error err_;  // sticky
};

base::Result<Choice> ChoiceFor(Container c) {
  if (c == Container::kADTS) return Choice{"adts", {"avdec_aac", "fdkaacdec", "avdec_aac_fixed"}};
  if (c == Container::kLOAS) return Choice{"loas", {"avdec_aac_latm"}};
  return base::Errorf("linux: AAC container {}: {}", String(c), ErrUnsupported);
}

// The decoder element for the container, or the missing-codec error.
base::Result<std::string> Element(const GstLib& g, Container c, const Choice& ch) {
  bool baseMissing =
      !HasElement(g, "appsrc") || !HasElement(g, "appsink") || !HasElement(g, "audioconvert");
  bool goodMissing = !HasElement(g, "aacparse");
  std::string element;
  for (std::string_view d : ch.decoders) {
    if (HasElement(g, std::string(d).c_str())) {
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

base::Result<std::string> ADTSElement() {
  SONAVEL_ASSIGN_OR_RETURN(const GstLib* g, Gst());
  SONAVEL_ASSIGN_OR_RETURN(Choice ch, ChoiceFor(Container::kADTS));
  return Element(*g, Container::kADTS, ch);
}

}  // namespace sonavel::platform::linux
