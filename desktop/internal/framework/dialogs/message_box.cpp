// Message boxes as windows of our own: built by MessageView each frame, run
// on the UI thread, answered to the waiting task through a shared slot.
#include <SDL2/SDL.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <utility>

#include "framework/app/application.h"
#include "framework/dialogs/dialogs.h"

namespace sonavel::framework::dialogs {

namespace {

std::vector<std::string> Buttons(const MessageBox& m) {
  return m.buttons.empty() ? std::vector<std::string>{"OK"} : m.buttons;
}

int Clamp(int i, int n) { return std::clamp(i, 0, n - 1); }

const char* Glyph(MessageType t) {
  switch (t) {
    case MessageType::kInfo:
      return "i";
    case MessageType::kWarning:
      return "!";
    case MessageType::kQuestion:
      return "?";
    case MessageType::kError:
      return "×";
  }
  return "i";
}

std::string ButtonKey(int i) { return "msgbox-button:" + std::to_string(i); }

constexpr const char* kCheckboxKey = "msgbox-checkbox";

void HandleInput(ui::Ctx& c, const MessageBox& m, MessageState& st, int n) {
  // The check box takes the focus after the buttons.
  const bool box = !m.checkbox.empty();
  const int stops = box ? n + 1 : n;
  for (const ui::InputEvent& e : c.Events()) {
    if (st.chosen) return;
    switch (e.kind) {
      case ui::InputEvent::Kind::PointerDown:
      case ui::InputEvent::Kind::PointerUp: {
        if (e.button != 1) break;
        int hit = -1;
        for (int i = 0; i < n; ++i) {
          if (auto r = c.LastBounds(ButtonKey(i)); r && r->Contains(e.pos)) hit = i;
        }
        if (box) {
          if (auto r = c.LastBounds(kCheckboxKey); r && r->Contains(e.pos)) hit = n;
        }
        if (e.kind == ui::InputEvent::Kind::PointerDown) {
          st.pressed = hit;
          if (hit >= 0) st.focused = hit;
        } else {
          if (hit == n && hit == st.pressed) {
            st.checked = !st.checked;
          } else if (hit >= 0 && hit == st.pressed) {
            st.chosen = hit;
          }
          st.pressed = -1;
        }
        break;
      }
      case ui::InputEvent::Kind::KeyDown:
        if (box && st.focused == n && e.key == SDLK_SPACE) {
          st.checked = !st.checked;
        } else if (box && st.focused == n && (e.key == SDLK_RETURN || e.key == SDLK_KP_ENTER)) {
          st.chosen = Clamp(m.defaultIndex, n);
        } else if (e.key == SDLK_RETURN || e.key == SDLK_KP_ENTER || e.key == SDLK_SPACE) {
          st.chosen = st.focused;
        } else if (e.key == SDLK_ESCAPE) {
          st.chosen = Clamp(m.cancelIndex, n);
        } else if (e.key == SDLK_RIGHT || (e.key == SDLK_TAB && !(e.mods & ui::kModShift))) {
          st.focused = (st.focused + 1) % stops;
        } else if (e.key == SDLK_LEFT || e.key == SDLK_TAB) {
          st.focused = (st.focused + stops - 1) % stops;
        }
        break;
      default:
        break;
    }
  }
  // A screen reader presses the buttons and the check box through the
  // toolkit, which reports the press as a click by the keyboard.
  ui::Interaction& in = c.Input();
  for (int i = 0; i < n && !st.chosen; ++i) {
    if (in.KeyboardClicked(ButtonKey(i))) st.chosen = i;
  }
  if (box && !st.chosen && in.KeyboardClicked(kCheckboxKey)) {
    st.checked = !st.checked;
    st.focused = n;
  }
}

}  // namespace

Size MessageWindowSize(const MessageBox& m) {
  // About 52 characters a line at this width; the detail may wrap.
  auto lines = [](const std::string& s) {
    int n = 0, run = 0;
    for (char ch : s) {
      if (ch == '\n') {
        n += 1 + run / 52;
        run = 0;
      } else if ((static_cast<unsigned char>(ch) & 0xc0) != 0x80) {
        ++run;
      }
    }
    return n + 1 + run / 52;
  };
  int detail = m.detail.empty() ? 0 : std::min(lines(m.detail), 14);
  int message = std::min(lines(m.message), 4);
  float checkbox = m.checkbox.empty() ? 0 : 30;
  return {440, float(96 + message * 22 + detail * 19 + 24) + checkbox};
}

void MessageView(ui::Ctx& c, const MessageBox& m, MessageState& st) {
  const std::vector<std::string> buttons = Buttons(m);
  const int n = int(buttons.size());
  const bool box = !m.checkbox.empty();
  // The box keeps its own focus order (the buttons, then the check box);
  // the toolkit's focus only follows it, so that screen readers hear each
  // move. After the first frame, a focus the toolkit moved itself (a screen
  // reader asked for it) is taken over.
  if (st.focused < 0) {
    st.focused = Clamp(m.defaultIndex, n);
  } else {
    const std::string& toolkitFocus = c.Input().FocusedKey();
    for (int i = 0; i < n; ++i) {
      if (toolkitFocus == ButtonKey(i)) st.focused = i;
    }
    if (box && toolkitFocus == kCheckboxKey) st.focused = n;
  }
  HandleInput(c, m, st, n);
  const ui::Theme& th = c.Theme();
  Color badge = m.type == MessageType::kWarning ? th.warning
                : m.type == MessageType::kError ? th.danger
                                                : th.accent;
  // An alert named by its question, which screen readers read out with its
  // detail (the text inside) when the window shows; the detail is not also
  // its description, or it is said twice.
  c.Root().Role(ui::Role::Alert).Label(m.message);
  c.Root().Background(th.background).TextColor(th.text).Padding(20).Gap(16).Children([&] {
    c.Row("msgbox-body").Gap(14).Grow(1).Children([&] {
      // The badge's glyph ("!", "i") says what the words say: left out.
      c.Box("msgbox-icon")
          .Role(ui::Role::Hidden)
          .Size(32, 32)
          .Radius(16)
          .Background(badge)
          .Center()
          .Shrink(0)
          .Children(
              [&] { c.Text(Glyph(m.type)).FontSize(18).FontWeight(700).TextColor(th.accentText); });
      c.Column("msgbox-texts").Gap(8).Grow(1).MinWidth(0).Children([&] {
        c.Text(m.message).Key("msgbox-message").FontSize(15).FontWeight(600).Lines(4);
        if (!m.detail.empty()) {
          c.Text(m.detail).Key("msgbox-detail").FontSize(13).TextColor(th.mutedText).Lines(14);
        }
        if (!m.checkbox.empty()) {
          ui::El row = c.Row(kCheckboxKey)
                           .Role(ui::Role::Checkbox)
                           .Label(m.checkbox)
                           .Checked(st.checked)
                           .Gap(8)
                           .Padding(3, 2)
                           .Radius(4)
                           .Focusable()
                           .TabStop(false);
          if (st.focused == n) row.Ring(2, th.accent, 1).Focus();
          row.Children([&] {
            c.Box("msgbox-checkbox-mark")
                .Size(16, 16)
                .Radius(3)
                .Shrink(0)
                .Border(1, st.checked ? th.accent : th.border)
                .Background(st.checked ? th.accent : th.surface)
                .Center()
                .Children([&] {
                  if (st.checked) {
                    c.Text("✓").FontSize(12).FontWeight(700).TextColor(th.accentText);
                  }
                });
            c.Text(m.checkbox).FontSize(13);
          });
        }
      });
    });
    c.Row("msgbox-buttons").Gap(8).Justify(ui::Justify::End).Children([&] {
      for (int i = 0; i < n; ++i) {
        bool primary = i == Clamp(m.defaultIndex, n);
        bool focused = i == st.focused;
        ui::El b = c.Box(ButtonKey(i))
                       .Role(ui::Role::Button)
                       .Label(buttons[i])
                       .Padding(7, 16)
                       .Radius(6)
                       .Background(primary           ? th.accent
                                   : i == st.pressed ? th.surfacePressed
                                                     : th.surface)
                       .TextColor(primary ? th.accentText : th.text)
                       .Border(1, th.border)
                       .Focusable()
                       .TabStop(false);
        if (focused) b.Ring(2, th.accent, 2).Focus();
        b.Children([&] { c.Text(buttons[i]).FontSize(13.5f).FontWeight(primary ? 600 : 500); });
      }
    });
  });
}

namespace internal {

// The answer slot shared by the waiting task and the window.
struct Answer {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<int> chosen;
  bool checked = false;
  bool gone = false;  // the window went away without an answer
};

base::Result<MessageAnswer> RunMessageBox(app::Application& a, const MessageBox& box,
                                          const std::string& appName,
                                          const std::function<void(bool)>& onBox) {
  if (a.OnUiThread()) return ErrUiThread;
  auto answer = std::make_shared<Answer>();
  // The check box's state as the window last showed it.
  auto checked = std::make_shared<std::atomic<bool>>(false);
  auto settle = [answer, checked](std::optional<int> v) {
    std::scoped_lock lock(answer->mu);
    if (answer->chosen || answer->gone) return;
    if (v) {
      answer->chosen = v;
      answer->checked = checked->load();
    } else {
      answer->gone = true;
    }
    answer->cv.notify_all();
  };
  // The box going, told once (UI thread). Told before the box leaves the
  // screen: the window it gives the keyboard back to (the panel it made
  // room for) takes it while the box is still there, since a window
  // manager that sees the window with the keyboard go hands the keyboard
  // to a window of its own choice, which may come after the panel took it.
  auto leave = [onBox, told = std::make_shared<bool>(false)] {
    if (std::exchange(*told, true)) return;
    if (onBox) onBox(false);
  };
  const int n = int(Buttons(box).size());
  base::Error failed;
  auto posted = a.PostAndWait([&] {
    app::WindowOptions wo{.title = box.title.empty() ? appName : box.title,
                          .size = MessageWindowSize(box),
                          .alwaysOnTop = true,
                          .kind = app::WindowKind::Utility,
                          .resizable = false,
                          .minimizable = false,
                          .maximizable = false,
                          .fullscreenable = false};
    auto w = a.CreateWindow(wo);
    if (!w) {
      failed = w.error();
      return;
    }
    app::Window* win = *w;
    auto st = std::make_shared<MessageState>();
    win->SetView([box, st, settle, leave, win, checked](ui::Ctx& c) {
      MessageView(c, box, *st);
      checked->store(st->checked);
      if (st->chosen) {
        settle(st->chosen);
        leave();
        win->Close();
      }
    });
    win->onCloseRequest = [settle, leave, box, n] {
      settle(Clamp(box.cancelIndex, n));
      leave();
      return true;
    };
    win->onClose = [settle, leave] {
      settle(std::nullopt);
      leave();
    };
    if (onBox) onBox(true);
    win->Show();
    win->Raise();
    win->Focus();
  });
  if (!posted) return ErrQuit;
  if (failed) return failed;
  // The window answers, or the application quits (then no frame will ever
  // answer, and Quit says so).
  const uint64_t watch = a.AddQuitObserver([settle] { settle(std::nullopt); });
  std::optional<MessageAnswer> got;
  {
    std::unique_lock lock(answer->mu);
    answer->cv.wait(lock, [&] { return answer->chosen || answer->gone; });
    if (answer->chosen) got = MessageAnswer{*answer->chosen, answer->checked};
  }
  a.RemoveQuitObserver(watch);
  if (!got) return ErrQuit;
  return *got;
}

}  // namespace internal

}  // namespace sonavel::framework::dialogs
