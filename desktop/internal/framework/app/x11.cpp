#include "framework/app/x11.h"

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xresource.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>
#include <X11/keysym.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace sonavel::framework::app::x11 {

bool CompositorRunning(Display* d) {
  std::string name = "_NET_WM_CM_S" + std::to_string(DefaultScreen(d));
  Atom a = XInternAtom(d, name.c_str(), False);
  return XGetSelectionOwner(d, a) != None;
}

unsigned long ArgbVisual(Display* d) {
  XVisualInfo info;
  if (!XMatchVisualInfo(d, DefaultScreen(d), 32, TrueColor, &info)) return 0;
  return info.visualid;
}

float XftScale(Display* d) {
  const char* rms = XResourceManagerString(d);
  if (!rms) return 0;
  // Lines of "name:\tvalue"; only Xft.dpi matters here.
  const char* p = std::strstr(rms, "Xft.dpi:");
  if (!p) return 0;
  double dpi = std::strtod(p + 8, nullptr);
  return dpi > 0 ? float(dpi / 96.0) : 0;
}

bool PointerEventPlace(const XEvent& e, PointerPlace* out) {
  switch (e.type) {
    case MotionNotify:
      *out = {e.xmotion.window, e.xmotion.x_root, e.xmotion.y_root, e.xmotion.x, e.xmotion.y};
      return true;
    case ButtonPress:
    case ButtonRelease:
      *out = {e.xbutton.window, e.xbutton.x_root, e.xbutton.y_root, e.xbutton.x, e.xbutton.y};
      return true;
    case EnterNotify:
    case LeaveNotify:
      *out = {e.xcrossing.window, e.xcrossing.x_root, e.xcrossing.y_root, e.xcrossing.x,
              e.xcrossing.y};
      return true;
    default:
      return false;
  }
}

namespace {

void appendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += char(cp);
  } else if (cp < 0x800) {
    out += char(0xC0 | (cp >> 6));
    out += char(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += char(0xE0 | (cp >> 12));
    out += char(0x80 | ((cp >> 6) & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  } else {
    out += char(0xF0 | (cp >> 18));
    out += char(0x80 | ((cp >> 12) & 0x3F));
    out += char(0x80 | ((cp >> 6) & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  }
}

// The character of a keysym that stands for one: Latin-1 keysyms are their
// code points, and every other character has the keysym 0x01000000 + its
// code point; 0 for the rest (keys that type nothing, old keysyms of other
// scripts, whose text comes from the input method).
uint32_t keysymChar(KeySym k) {
  if ((k >= 0x20 && k <= 0x7E) || (k >= 0xA0 && k <= 0xFF)) return uint32_t(k);
  if (k >= 0x010000A0 && k <= 0x0110FFFF) return uint32_t(k - 0x01000000);
  return 0;
}

}  // namespace

bool KeyEventOf(const XEvent& e, atspi::KeyEvent* out) {
  if (e.type != KeyPress && e.type != KeyRelease) return false;
  XKeyEvent key = e.xkey;  // XLookupString takes it as non-const
  char latin1[8] = {};
  KeySym sym = NoSymbol;
  const int n = XLookupString(&key, latin1, sizeof latin1, &sym, nullptr);
  out->pressed = e.type == KeyPress;
  out->keysym = uint32_t(sym);
  out->keycode = key.keycode;
  out->time = uint32_t(key.time);
  // The eight core modifier bits are AT-SPI's; the group bits above them
  // are not modifiers to it.
  out->modifiers = key.state & 0xFF;
  // Num Lock is whichever modifier the keymap gives it, asked once per
  // server (one thread).
  static Display* asked = nullptr;
  static unsigned numLock = 0;
  if (key.display != asked) {
    asked = key.display;
    numLock = asked ? XkbKeysymToModifiers(asked, XK_Num_Lock) : 0;
  }
  if (numLock && (key.state & numLock)) out->modifiers |= atspi::kNumLock;
  std::string text;
  if (uint32_t cp = keysymChar(sym)) {
    appendUtf8(text, cp);
  } else if (n == 1 && static_cast<unsigned char>(latin1[0]) >= 0x20 && latin1[0] != 0x7F) {
    appendUtf8(text, static_cast<unsigned char>(latin1[0]));  // the keypad's digits
  }
  // Ctrl+A or Alt+F is a command, not typing.
  out->isText = !text.empty() && (key.state & (ControlMask | Mod1Mask)) == 0;
  if (text.empty()) {
    const char* name = sym == NoSymbol ? nullptr : XKeysymToString(sym);
    text = name ? name : "";
  }
  out->text = std::move(text);
  return true;
}

void SetAllowedFunctions(Display* d, ::Window w, bool frameless, bool resize, bool minimize,
                         bool maximize) {
  // The Motif hints layout: flags, functions, decorations, input mode, status.
  enum : unsigned long {
    kHintsFunctions = 1,
    kHintsDecorations = 2,
    kFuncResize = 2,
    kFuncMove = 4,
    kFuncMinimize = 8,
    kFuncMaximize = 16,
    kFuncClose = 32,
    kDecorAll = 1,
  };
  unsigned long hints[5] = {kHintsFunctions | kHintsDecorations, kFuncMove | kFuncClose,
                            frameless ? 0ul : kDecorAll, 0, 0};
  if (resize) hints[1] |= kFuncResize;
  if (minimize) hints[1] |= kFuncMinimize;
  if (maximize) hints[1] |= kFuncMaximize;
  Atom a = XInternAtom(d, "_MOTIF_WM_HINTS", False);
  XChangeProperty(d, w, a, a, 32, PropModeReplace, reinterpret_cast<unsigned char*>(hints), 5);
  XFlush(d);
}

std::string OutputAt(const char* display, int x, int y, int w, int h) {
  Display* d = XOpenDisplay(display);
  if (!d) return "";
  std::string found;
  int event = 0, error = 0;
  if (XRRQueryExtension(d, &event, &error)) {
    if (XRRScreenResources* res = XRRGetScreenResourcesCurrent(d, DefaultRootWindow(d))) {
      for (int i = 0; i < res->noutput && found.empty(); ++i) {
        XRROutputInfo* out = XRRGetOutputInfo(d, res, res->outputs[i]);
        if (!out) continue;
        if (out->connection == RR_Connected && out->crtc != None) {
          if (XRRCrtcInfo* crtc = XRRGetCrtcInfo(d, res, out->crtc)) {
            if (crtc->x == x && crtc->y == y && int(crtc->width) == w && int(crtc->height) == h) {
              found.assign(out->name, out->nameLen);
            }
            XRRFreeCrtcInfo(crtc);
          }
        }
        XRRFreeOutputInfo(out);
      }
      XRRFreeScreenResources(res);
    }
  }
  XCloseDisplay(d);
  return found;
}

bool RandRNotice(const XEvent& e) {
  static Display* asked = nullptr;
  static int base = -1;
  if (e.xany.display != asked) {
    asked = e.xany.display;
    int event = 0, error = 0;
    base = asked && XRRQueryExtension(asked, &event, &error) ? event : -1;
  }
  return base >= 0 && (e.type == base + RRScreenChangeNotify || e.type == base + RRNotify);
}

namespace {

int reportXError(Display* d, XErrorEvent* e) {
  char text[128] = "";
  XGetErrorText(d, e->error_code, text, sizeof text);
  std::fprintf(stderr, "X error ignored: %s (request %u.%u, resource 0x%lx)\n", text,
               unsigned(e->request_code), unsigned(e->minor_code), e->resourceid);
  return 0;
}

std::atomic<bool> displayLost{false};

// Called first for every connection: a line instead of Xlib's, which exits.
int reportLostDisplay(Display* d) {
  std::fprintf(stderr, "X connection to %s lost\n", DisplayString(d));
  return 0;
}

// Called next for a guarded connection, in place of Xlib's exit(1).
void noteLostDisplay(Display*, void*) { displayLost.store(true); }

}  // namespace

void KeepRunningOnXErrors() { XSetErrorHandler(reportXError); }

void KeepRunningOnDisplayLoss(Display* d) {
  XSetIOErrorHandler(reportLostDisplay);
  XSetIOErrorExitHandler(d, noteLostDisplay, nullptr);
}

bool DisplayLost() { return displayLost.load(); }

}  // namespace sonavel::framework::app::x11
