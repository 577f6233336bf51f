// The SDL functions the framework (and its demonstration tool) calls,
// defined here and bound to SDL the first time each is called. SDL is
// opened by the first, not with the program: Debian's build of it brings
// some twenty-five libraries (Wayland, GBM and DRM, ALSA, PulseAudio and
// the codecs libsndfile needs), and the start that only hands its command
// line to the running program opens no window. Once opened it stays for
// the life of the process.
//
// The rest of the framework includes SDL's headers and calls these names as
// usual. They are hidden, so that a program exporting its symbols never
// offers them to SDL itself.

// What this file calls of the C library is declared before SDL's headers
// are read, so that only SDL's own declarations are hidden (SDL marks them
// exported unless told otherwise).
#include "base/shared_object.h"

#define DECLSPEC
#pragma GCC visibility push(hidden)
#include <SDL2/SDL.h>
#include <SDL2/SDL_syswm.h>
#pragma GCC visibility pop

// clang-format off
#define SONAVEL_SDL_FUNCTIONS(X) \
  X(void, SDL_AddEventWatch, (SDL_EventFilter filter, void *userdata), (filter, userdata)) \
  X(void, SDL_DelEventWatch, (SDL_EventFilter filter, void *userdata), (filter, userdata)) \
  X(SDL_Surface *, SDL_CreateRGBSurfaceWithFormat, (Uint32 flags, int width, int height, int depth, Uint32 format), (flags, width, height, depth, format)) \
  X(SDL_Cursor *, SDL_CreateSystemCursor, (SDL_SystemCursor id), (id)) \
  X(SDL_Window *, SDL_CreateWindow, (const char *title, int x, int y, int w, int h, Uint32 flags), (title, x, y, w, h, flags)) \
  X(void, SDL_DestroyWindow, (SDL_Window * window), (window)) \
  X(Uint8, SDL_EventState, (Uint32 type, int state), (type, state)) \
  X(void, SDL_FreeCursor, (SDL_Cursor * cursor), (cursor)) \
  X(void, SDL_FreeSurface, (SDL_Surface * surface), (surface)) \
  X(char *, SDL_GetClipboardText, (void), ()) \
  X(int, SDL_GetDisplayBounds, (int displayIndex, SDL_Rect * rect), (displayIndex, rect)) \
  X(const char *, SDL_GetDisplayName, (int displayIndex), (displayIndex)) \
  X(int, SDL_GetDisplayUsableBounds, (int displayIndex, SDL_Rect * rect), (displayIndex, rect)) \
  X(const char *, SDL_GetError, (void), ()) \
  X(SDL_Keymod, SDL_GetModState, (void), ()) \
  X(Uint32, SDL_GetMouseState, (int *x, int *y), (x, y)) \
  X(int, SDL_GetNumVideoDisplays, (void), ()) \
  X(int, SDL_GetWindowDisplayIndex, (SDL_Window * window), (window)) \
  X(Uint32, SDL_GetWindowFlags, (SDL_Window * window), (window)) \
  X(SDL_Window *, SDL_GetWindowFromID, (Uint32 id), (id)) \
  X(Uint32, SDL_GetWindowID, (SDL_Window * window), (window)) \
  X(void, SDL_GetWindowPosition, (SDL_Window * window, int *x, int *y), (window, x, y)) \
  X(void, SDL_GetWindowSize, (SDL_Window * window, int *w, int *h), (window, w, h)) \
  X(SDL_Surface *, SDL_GetWindowSurface, (SDL_Window * window), (window)) \
  X(const char *, SDL_GetWindowTitle, (SDL_Window * window), (window)) \
  X(SDL_bool, SDL_GetWindowWMInfo, (SDL_Window * window, SDL_SysWMinfo * info), (window, info)) \
  X(void, SDL_HideWindow, (SDL_Window * window), (window)) \
  X(int, SDL_InitSubSystem, (Uint32 flags), (flags)) \
  X(int, SDL_LockSurface, (SDL_Surface * surface), (surface)) \
  X(void, SDL_MaximizeWindow, (SDL_Window * window), (window)) \
  X(int, SDL_PeepEvents, (SDL_Event * events, int numevents, SDL_eventaction action, Uint32 minType, Uint32 maxType), (events, numevents, action, minType, maxType)) \
  X(int, SDL_PollEvent, (SDL_Event * event), (event)) \
  X(int, SDL_PushEvent, (SDL_Event * event), (event)) \
  X(void, SDL_RaiseWindow, (SDL_Window * window), (window)) \
  X(Uint32, SDL_RegisterEvents, (int numevents), (numevents)) \
  X(int, SDL_SetClipboardText, (const char *text), (text)) \
  X(void, SDL_SetCursor, (SDL_Cursor * cursor), (cursor)) \
  X(SDL_bool, SDL_SetHint, (const char *name, const char *value), (name, value)) \
  X(void, SDL_SetTextInputRect, (const SDL_Rect *rect), (rect)) \
  X(int, SDL_SetWindowFullscreen, (SDL_Window * window, Uint32 flags), (window, flags)) \
  X(int, SDL_SetWindowInputFocus, (SDL_Window * window), (window)) \
  X(void, SDL_SetWindowMaximumSize, (SDL_Window * window, int max_w, int max_h), (window, max_w, max_h)) \
  X(void, SDL_SetWindowMinimumSize, (SDL_Window * window, int min_w, int min_h), (window, min_w, min_h)) \
  X(void, SDL_SetWindowPosition, (SDL_Window * window, int x, int y), (window, x, y)) \
  X(void, SDL_SetWindowSize, (SDL_Window * window, int w, int h), (window, w, h)) \
  X(void, SDL_SetWindowTitle, (SDL_Window * window, const char *title), (window, title)) \
  X(int, SDL_ShowCursor, (int toggle), (toggle)) \
  X(void, SDL_ShowWindow, (SDL_Window * window), (window)) \
  X(void, SDL_UnlockSurface, (SDL_Surface * surface), (surface)) \
  X(int, SDL_UpdateWindowSurface, (SDL_Window * window), (window)) \
  X(int, SDL_WaitEvent, (SDL_Event * event), (event)) \
  X(int, SDL_WaitEventTimeout, (SDL_Event * event, int timeout), (event, timeout)) \
  X(void, SDL_free, (void *mem), (mem)) \
  X(int, SDL_UpperBlit, (SDL_Surface * src, const SDL_Rect * srcrect, SDL_Surface * dst, SDL_Rect * dstrect), (src, srcrect, dst, dstrect))
// clang-format on

namespace {

constexpr const char* kSDL = "libSDL2-2.0.so.0";

void* Lib() {
  static void* const lib = sonavel::base::OpenSharedObject(kSDL);
  return lib;
}

}  // namespace

extern "C" {

#define SONAVEL_SDL_DEFINE(ret, name, params, args)                                                \
  ret name params {                                                                                \
    static const auto fn = sonavel::base::SharedObjectSymbol<decltype(&name)>(Lib(), kSDL, #name); \
    return fn args;                                                                                \
  }
SONAVEL_SDL_FUNCTIONS(SONAVEL_SDL_DEFINE)
#undef SONAVEL_SDL_DEFINE

}  // extern "C"
