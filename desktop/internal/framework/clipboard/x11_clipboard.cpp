// The CLIPBOARD selection over XCB (ICCCM §2): we own it with our own window
// and answer SelectionRequest events; reads ask the owner to convert into a
// property of our window. Data larger than one request goes by INCR.
#include <poll.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>

#include "base/sync.h"
#include "framework/clipboard/clipboard.h"
#include "framework/x11/connect.h"

namespace sonavel::framework::clipboard {

namespace {

using Clock = std::chrono::steady_clock;

// The server hands out atom ids at run time, so Start fills these for each connection. `atom` is
// the type of the TARGETS list; `property` names the property of our window in which reads arrive.
struct Atoms {
  xcb_atom_t clipboard, targets, utf8, textPlain, text, png, incr, atom, property;
};

// Costs one round trip. The name is created if the server does not know it yet; no reply gives
// XCB_ATOM_NONE, and Start checks the connection afterwards.
xcb_atom_t Intern(xcb_connection_t* c, const char* name) {
  auto* r = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, uint16_t(strlen(name)), name), nullptr);
  xcb_atom_t a = r ? r->atom : xcb_atom_t(XCB_ATOM_NONE);
  free(r);
  return a;
}

// An INCR transfer in progress to one requestor.
struct Outgoing {
  xcb_window_t window = 0;
  xcb_atom_t property = 0, type = 0;
  // Shared with data_, so a later write or the loss of the clipboard does not cut off a transfer
  // under way.
  std::shared_ptr<const std::string> data;
  size_t offset = 0;
};

class X11Clipboard final : public Clipboard {
 public:
  X11Clipboard(xcb_connection_t* c, xcb_window_t root, Options o)
      : conn_(c), root_(root), o_(std::move(o)) {}
  ~X11Clipboard() override {
    // The event task uses conn_, so it has to end before the connection is closed.
    tasks_.Cancel();
    base::Ignore(tasks_.Wait());
    xcb_disconnect(conn_);
  }

  // The window, the atoms and chunk_ are set before the event task starts, since it reads them
  // without a lock.
  base::Result<void> Start() {
    window_ = xcb_generate_id(conn_);
    // Without this mask the server would not report new values of our property, and INCR reads
    // would see no pieces.
    uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_create_window(conn_, XCB_COPY_FROM_PARENT, window_, root_, 0, 0, 1, 1, 0,
                      XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &mask);
    // Filled by position: the order has to match the fields of Atoms.
    a_ = {Intern(conn_, "CLIPBOARD"),
          Intern(conn_, "TARGETS"),
          Intern(conn_, "UTF8_STRING"),
          Intern(conn_, "text/plain;charset=utf-8"),
          Intern(conn_, "TEXT"),
          Intern(conn_, "image/png"),
          Intern(conn_, "INCR"),
          XCB_ATOM_ATOM,
          Intern(conn_, "_SONAVEL_CLIPBOARD")};
    // Pieces well below the server's request limit.
    chunk_ =
        std::clamp<size_t>(size_t(xcb_get_maximum_request_length(conn_)) * 4 / 2, 4096, 256 * 1024);
    xcb_flush(conn_);
    if (xcb_connection_has_error(conn_)) return ErrNoDisplay;
    tasks_.Start("clipboard.x11", [this](const base::Context& ctx) { Loop(ctx); });
    return base::Ok();
  }

  base::Result<uint64_t> WriteText(std::string_view utf8) override {
    return Own(std::string(utf8), false);
  }

  base::Result<uint64_t> WriteImage(std::string_view png) override {
    if (!png.starts_with("\x89PNG\r\n\x1a\n")) return ErrNotPng;
    return Own(std::string(png), true);
  }

  // The mark ties the clear to one write: after a write with mark 1 and another with mark 2,
  // ClearIfUnchanged(1) returns false and leaves the second in place.
  base::Result<bool> ClearIfUnchanged(uint64_t mark) override {
    std::scoped_lock lock(mu_);
    if (xcb_connection_has_error(conn_)) return ErrNoDisplay;
    if (!data_ || mark != mark_) return false;
    // Another program may have taken the clipboard while its SelectionClear
    // still waits for our task: ask the server, or we would empty theirs.
    auto* r =
        xcb_get_selection_owner_reply(conn_, xcb_get_selection_owner(conn_, a_.clipboard), nullptr);
    bool ours = r && r->owner == window_;
    free(r);
    // Dropped even when another program is the owner, or ReadText would go on returning our old
    // text.
    data_.reset();
    if (!ours) return false;
    xcb_set_selection_owner(conn_, XCB_NONE, a_.clipboard, XCB_CURRENT_TIME);
    xcb_flush(conn_);
    return true;
  }

  base::Result<std::string> ReadText() override;

 private:
  // Stores the bytes, claims the selection, then asks the server who owns it, as the claim itself
  // brings no answer. mu_ is held throughout, so a request that arrives meanwhile waits and finds
  // bytes and image_ of the same write.
  base::Result<uint64_t> Own(std::string bytes, bool image) {
    std::scoped_lock lock(mu_);
    if (xcb_connection_has_error(conn_)) return ErrNoDisplay;
    data_ = std::make_shared<const std::string>(std::move(bytes));
    image_ = image;
    // Counted up even if the claim then fails, so a mark is not given twice; the first is 1.
    uint64_t mark = ++mark_;
    xcb_set_selection_owner(conn_, window_, a_.clipboard, XCB_CURRENT_TIME);
    auto* r =
        xcb_get_selection_owner_reply(conn_, xcb_get_selection_owner(conn_, a_.clipboard), nullptr);
    bool ours = r && r->owner == window_;
    free(r);
    if (!ours) {
      data_.reset();
      return base::Error::New("clipboard: could not own the clipboard");
    }
    return mark;
  }

  // Call with mu_ held. TARGETS has to stay first: Request looks for data types from the second
  // entry on.
  std::vector<xcb_atom_t> TargetsLocked() const {
    std::vector<xcb_atom_t> t = {a_.targets};
    if (image_) {
      t.push_back(a_.png);
    } else {
      t.insert(t.end(), {a_.utf8, a_.textPlain, a_.text});
    }
    return t;
  }

  // Tells the requestor the outcome: a property name says where the answer lies, XCB_NONE refuses.
  // The property has to be written before this call, and Request flushes after it.
  void Notify(const xcb_selection_request_event_t& r, xcb_atom_t property) {
    xcb_selection_notify_event_t n{};
    n.response_type = XCB_SELECTION_NOTIFY;
    n.time = r.time;
    n.requestor = r.requestor;
    n.selection = r.selection;
    n.target = r.target;
    n.property = property;
    xcb_send_event(conn_, 0, r.requestor, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<char*>(&n));
  }

  void Request(const xcb_selection_request_event_t& r) {
    // Old clients name no property: the target is the property then.
    xcb_atom_t prop = r.property == XCB_NONE ? r.target : r.property;
    std::shared_ptr<const std::string> data;
    std::vector<xcb_atom_t> targets;
    {
      // Copies the pointer and the targets under one lock, so they belong together, and lets go of
      // mu_ before talking to the server. A write that comes in now leaves these bytes untouched.
      std::scoped_lock lock(mu_);
      data = data_;
      targets = TargetsLocked();
    }
    if (!data || r.selection != a_.clipboard) {
      Notify(r, XCB_NONE);
    } else if (r.target == a_.targets) {
      xcb_change_property(conn_, XCB_PROP_MODE_REPLACE, r.requestor, prop, a_.atom, 32,
                          uint32_t(targets.size()), targets.data());
      Notify(r, prop);
    } else if (r.target == a_.clipboard ||
               std::find(targets.begin() + 1, targets.end(), r.target) == targets.end()) {
      Notify(r, XCB_NONE);
    } else {
      // TEXT leaves the encoding to the owner, so the answer is labelled with the type it really
      // has, UTF8_STRING.
      xcb_atom_t type = r.target == a_.text ? a_.utf8 : r.target;
      if (data->size() <= chunk_) {
        xcb_change_property(conn_, XCB_PROP_MODE_REPLACE, r.requestor, prop, type, 8,
                            uint32_t(data->size()), data->data());
      } else {
        // INCR: announce the size, then send a piece each time the requestor
        // deletes the property.
        uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
        // Selected before the announcement is written, or the requestor's first delete could go
        // unseen and the transfer would not begin.
        xcb_change_window_attributes(conn_, r.requestor, XCB_CW_EVENT_MASK, &mask);
        uint32_t size = uint32_t(std::min<size_t>(data->size(), UINT32_MAX));
        xcb_change_property(conn_, XCB_PROP_MODE_REPLACE, r.requestor, prop, a_.incr, 32, 1, &size);
        outgoing_.push_back({r.requestor, prop, type, data, 0});
      }
      Notify(r, prop);
    }
    xcb_flush(conn_);
  }

  // Sends the next piece of an INCR transfer; deleting the announcement brings the first. With
  // chunk_ at 65536, 150000 bytes go as 65536, 65536 and 18928, then an empty piece. Deletes that
  // match no transfer are ignored, such as those ReadText causes on our own window.
  void PropertyDeleted(const xcb_property_notify_event_t& p) {
    auto it = std::find_if(outgoing_.begin(), outgoing_.end(), [&](const Outgoing& o) {
      return o.window == p.window && o.property == p.atom;
    });
    if (it == outgoing_.end()) return;
    size_t n = std::min(chunk_, it->data->size() - it->offset);
    xcb_change_property(conn_, XCB_PROP_MODE_REPLACE, it->window, it->property, it->type, 8,
                        uint32_t(n), it->data->data() + it->offset);
    it->offset += n;
    if (n == 0) outgoing_.erase(it);  // the empty piece ends the transfer
    xcb_flush(conn_);
  }

  void Event(xcb_generic_event_t* e) {
    // The top bit marks events sent by a client, as an owner's SelectionNotify is; left in, they
    // would match no case.
    switch (e->response_type & 0x7f) {
      case XCB_SELECTION_REQUEST:
        Request(*reinterpret_cast<xcb_selection_request_event_t*>(e));
        break;
      case XCB_SELECTION_CLEAR: {
        std::scoped_lock lock(mu_);
        data_.reset();
        break;
      }
      case XCB_SELECTION_NOTIFY: {
        auto* n = reinterpret_cast<xcb_selection_notify_event_t*>(e);
        std::scoped_lock lock(readMu_);
        if (n->requestor == window_) {
          converted_ = n->property;
          readCv_.notify_all();
        }
        break;
      }
      case XCB_PROPERTY_NOTIFY: {
        auto* p = reinterpret_cast<xcb_property_notify_event_t*>(e);
        if (p->window == window_ && p->atom == a_.property && p->state == XCB_PROPERTY_NEW_VALUE) {
          std::scoped_lock lock(readMu_);
          // A counter rather than a flag: ReadText compares it with the count it last saw, so a
          // piece that came before it began to wait still counts.
          ++newValues_;
          readCv_.notify_all();
        } else if (p->state == XCB_PROPERTY_DELETE) {
          PropertyDeleted(*p);
        }
        break;
      }
      default:
        break;
    }
  }

  void Loop(const base::Context& ctx) {
    auto stop = ctx.Fd();
    if (!stop) return;
    while (!ctx.Done() && !xcb_connection_has_error(conn_)) {
      // The poll has no time limit, so the second descriptor is what wakes it when the task is
      // cancelled.
      pollfd p[2] = {{xcb_get_file_descriptor(conn_), POLLIN, 0}, {*stop, POLLIN, 0}};
      if (poll(p, 2, -1) < 0 && errno != EINTR) break;
      while (xcb_generic_event_t* e = xcb_poll_for_event(conn_)) {
        Event(e);
        free(e);
      }
    }
    std::scoped_lock lock(readMu_);
    readCv_.notify_all();
  }

  // Reads and deletes our property. nullopt on a failed request.
  std::optional<std::pair<xcb_atom_t, std::string>> TakeProperty() {
    // Lengths are asked for in units of four bytes: with maxRead 10, 10 / 4 + 1 = 3 units, or 12
    // bytes, cover every value within the limit. The server deletes the property only when nothing
    // is left over.
    auto* r = xcb_get_property_reply(
        conn_,
        xcb_get_property(conn_, 1, window_, a_.property, XCB_GET_PROPERTY_TYPE_ANY, 0,
                         uint32_t(o_.maxRead / 4 + 1)),
        nullptr);
    if (!r) return std::nullopt;
    std::string bytes(static_cast<const char*>(xcb_get_property_value(r)),
                      size_t(xcb_get_property_value_length(r)) * (r->format / 8));
    xcb_atom_t type = r->type;
    bool more = r->bytes_after > 0;
    free(r);
    if (more) bytes.assign(o_.maxRead + 1, '\0');  // marks "too large"
    return std::make_pair(type, std::move(bytes));
  }

  xcb_connection_t* conn_;
  xcb_window_t root_;
  Options o_;
  xcb_window_t window_ = 0;
  Atoms a_{};
  size_t chunk_ = 65536;

  std::mutex mu_;
  std::shared_ptr<const std::string> data_;  // guarded by mu_; null when not ours
  bool image_ = false;                       // guarded by mu_
  uint64_t mark_ = 0;                        // guarded by mu_
  std::vector<Outgoing> outgoing_;           // event task only

  std::mutex readOnce_;  // one read at a time
  std::mutex readMu_;
  std::condition_variable readCv_;
  std::optional<xcb_atom_t> converted_;  // guarded by readMu_
  uint64_t newValues_ = 0;               // guarded by readMu_
  base::TaskGroup tasks_;
};

// Text of our own comes straight from data_. Otherwise the owner is asked for UTF8_STRING, then
// for STRING, both under one deadline. While we own an image, our event task refuses both and the
// result is ErrEmpty.
base::Result<std::string> X11Clipboard::ReadText() {
  {
    std::scoped_lock lock(mu_);
    if (data_ && !image_) return *data_;
  }
  // Reads share one property and converted_, so two at once would take each other's data.
  std::scoped_lock once(readOnce_);
  if (xcb_connection_has_error(conn_)) return ErrNoDisplay;
  auto deadline = Clock::now() + o_.readTimeout;
  std::unique_lock lock(readMu_);
  for (xcb_atom_t target : {a_.utf8, xcb_atom_t(XCB_ATOM_STRING)}) {
    converted_.reset();
    xcb_delete_property(conn_, window_, a_.property);
    xcb_convert_selection(conn_, window_, a_.clipboard, target, a_.property, XCB_CURRENT_TIME);
    xcb_flush(conn_);
    if (!readCv_.wait_until(lock, deadline, [&] { return converted_.has_value(); })) {
      return ErrTimeout;
    }
    if (*converted_ != XCB_NONE) break;
  }
  if (*converted_ == XCB_NONE) return ErrEmpty;
  // Taken before TakeProperty deletes the value: with INCR that delete makes the owner write the
  // first piece, which has to count as newer than `seen`.
  uint64_t seen = newValues_;
  lock.unlock();
  auto first = TakeProperty();
  if (!first) return ErrNoDisplay;
  if (first->second.size() > o_.maxRead) return ErrTooLarge;
  if (first->first != a_.incr) return std::move(first->second);
  // INCR: each new value of the property is the next piece; an empty one ends.
  std::string all;
  for (;;) {
    lock.lock();
    // The limit does not move from piece to piece: with a readTimeout of 2 s, the last one has to
    // arrive within 4 s of the start.
    bool got =
        readCv_.wait_until(lock, deadline + o_.readTimeout, [&] { return newValues_ > seen; });
    seen = newValues_;
    lock.unlock();
    if (!got) return ErrTimeout;
    auto piece = TakeProperty();
    if (!piece) return ErrNoDisplay;
    if (piece->second.empty()) break;
    all += piece->second;
    if (all.size() > o_.maxRead) return ErrTooLarge;
  }
  return all;
}

}  // namespace

// The clipboard takes over the connection: its destructor disconnects, also when Start fails and
// `clip` goes out of scope here.
base::Result<std::unique_ptr<Clipboard>> NewX11Clipboard(Options o) {
  x11::Connection x = x11::ConnectRoot(o.display);
  if (!x.conn) return ErrNoDisplay;
  xcb_connection_t* c = x.conn;
  auto clip = std::make_unique<X11Clipboard>(c, x.root, std::move(o));
  SONAVEL_RETURN_IF_ERROR(clip->Start());
  return std::unique_ptr<Clipboard>(std::move(clip));
}

}  // namespace sonavel::framework::clipboard
