// The account-sync rows and pages (what syncs with the account, what stays
// on this device) and the card that resets the account's listening
// statistics on every device.
#include <array>

#include "framework/ui/input.h"
#include "ui/account_settings.h"
#include "ui/flat_text.h"
#include "ui/icons.h"
#include "ui/settings.h"
#include "ui/syscard.h"

namespace sonavel::ui {

namespace {

std::string tr(const strs& s, std::string_view en, std::string_view ru) {
  return Translate(s.lang, en, ru);
}

// One card of the two sync pages: the icon, a title and a text in two languages, and the page it
// belongs to. The icon name also becomes part of the row's element key, so two cards with the same
// icon on one page would share a key.
struct syncInfoCard {
  std::string_view icon;
  i18n title, text;
  bool local = false;
};

// The table is built on the first call and lives until the process ends, so handing out a
// reference is fine. Table order is display order within a page: five cards sync, four are local.
// The array size is fixed at 9. A tenth entry does not compile, but a removed one does and leaves
// an empty card with local = false, so change the size together with the entries.
const std::array<syncInfoCard, 9>& syncInfoCards() {
  static const std::array<syncInfoCard, 9> cards{{
      {"star",
       {"Favorites and their order", "Избранное и его порядок"},
       {"Includes the names that you set.", "Включая названия, которые вы задали."},
       false},
      {"plus",
       {"Custom stations", "Свои станции"},
       {"Stations that you add yourself.", "Станции, которые вы добавили сами."},
       false},
      {"pin",
       {"Saved tracks", "Сохранённые треки"},
       {"The tracks that you save from a station.", "Треки, которые вы сохранили с радиостанции."},
       false},
      {"chart",
       {"Listening statistics", "Статистика прослушивания"},
       {"Time per station and genre. No track titles.",
        "Время по станциям и жанрам. Без названий треков."},
       false},
      {"gear",
       {"Preferences of the same app family", "Настройки приложений одного семейства"},
       {"Desktop settings go to your other computers. iPhone and iPad settings go to your other "
        "iPhones and iPads.",
        "Настройки компьютера попадают на другие компьютеры. Настройки iPhone и iPad попадают на "
        "другие iPhone и iPad."},
       false},
      {"key",
       {"Passwords and sign-in tokens", "Пароли и токены входа"},
       {"Sonavel keeps them in the secret store of this device.",
        "Sonavel хранит их в хранилище секретов этого устройства."},
       true},
      {"link",
       {"Stations with a secret in the URL", "Станции с секретом в адресе"},
       {"Sonavel never sends a station that has a key or token in its address.",
        "Sonavel никогда не отправляет станцию, у которой в адресе есть ключ или токен."},
       true},
      {"sliders",
       {"Device-only settings", "Настройки только этого устройства"},
       {"Launch at login, file paths, audio devices, and permissions.",
        "Автозапуск, пути к файлам, звуковые устройства и разрешения."},
       true},
      {"user",
       {"Station logins", "Логины станций"},
       {"User names and passwords of stations stay here.",
        "Имена пользователей и пароли станций остаются здесь."},
       true},
  }};
  return cards;
}

std::string trI(const strs& s, const i18n& t) { return tr(s, t.en, t.ru); }

void syncInfoCardView(tk::Ctx& c, const strs& s, float k, const syncInfoCard& card,
                      const Palette& pal) {
  // The key comes from the icon name and not from the title, so it stays the same when the
  // language changes.
  c.Row("sync-card-" + std::string(card.icon))
      .Gap(12)
      .Align(tk::Align::Center)
      .Padding(10, 12)
      .Radius(8)
      .Background(pal.Field)
      .Children([&] {
        // The radius is half the side, which makes the square a circle at any scale k, and
        // Shrink(0) keeps a long text beside it from squeezing it.
        c.Row()
            .Size(32 * k, 32 * k)
            .Radius(16 * k)
            .Background(pal.Surface)
            .Shrink(0)
            .Align(tk::Align::Center)
            .Justify(tk::Justify::Center)
            .Children([&] {
              // The icon colour repeats the split between the pages: muted for what stays here,
              // accent for what syncs.
              c.Icon(icon(card.icon, 1.7f), 16 * k).TextColor(card.local ? pal.Muted : pal.Accent);
            });
        c.Column().Grow(1).Basis(0).Gap(2).Children([&] {
          c.Text(trI(s, card.title)).FontSize(13 * k).FontWeight(600).TextColor(pal.Text).Lines(0);
          c.Text(trI(s, card.text)).FontSize(12 * k).TextColor(pal.Muted).Lines(0);
        });
      });
}

// Fills the box of the open page. The local page gets its four cards and nothing else. The sync
// page gets its five cards, with a notice above them while sync is not offered, or two notes below
// them once it is.
void accountSyncPageBody(tk::Ctx& c, const AccountSync& y, bool local, const strs& s, float k,
                         const Palette& pal) {
  if (!local && !y.Offered)
    c.Row("sync-not-available").Gap(6).Align(tk::Align::Center).Children([&] {
      c.Icon(icon("pause", 1.8f), 14 * k).TextColor(pal.Muted).Shrink(0);
      c.Text(tr(s, "Sync is not available in this version yet.",
                "Синхронизация в этой версии пока недоступна."))
          .FontSize(12.5f * k)
          .TextColor(pal.Muted)
          .Lines(0)
          .Grow(1)
          .Basis(0);
    });
  // Both pages draw from the same table; the flag picks the cards, so a new card needs no change
  // here.
  for (const syncInfoCard& card : syncInfoCards())
    if (card.local == local) syncInfoCardView(c, s, k, card, pal);
  if (!local && y.Offered) {
    c.Text(tr(s, "Sonavel stores your account content and preferences on its servers.",
              "Sonavel хранит содержимое и настройки вашего аккаунта на своих серверах."))
        .Key("sync-note-servers")
        .FontSize(12.5f * k)
        .TextColor(pal.Muted)
        .Lines(0);
    c.Text(tr(s, "Sync runs by itself after you sign in.", "Синхронизация идёт сама после входа."))
        .Key("sync-note-auto")
        .FontSize(12.5f * k)
        .TextColor(pal.Muted)
        .Lines(0);
  }
}

}  // namespace

// Draws one row that opens a sync page. The target is the value that goes into acct.page: 2 is the
// local page, and any other value gets the key of the sync row. goBack in accountSyncPageView
// names the same two keys to return the focus, so they have to change together.
void Settings::syncNavRow(tk::Ctx& c, int target, std::string_view iconName,
                          const std::string& label, float k, const Palette& pal) {
  const std::string key = target == 2 ? "sync-row-local" : "sync-row-sync";
  const bool rtl = c.Rtl();
  tk::El b = c.Button(key);
  b.Height(44 * k).Padding(0, 12).Radius(8).Label(label);
  b.Background(b.Hovered() ? pal.Press : pal.Field);
  // The focus request is good for one frame. Clearing it before Focus() keeps later frames from
  // pulling the focus back to this row after the user has moved on.
  if (acct.focusKey == key) {
    acct.focusKey.clear();
    b.Focus();
  }
  b.Children([&] {
    c.Row().Gap(10).Align(tk::Align::Center).Grow(1).Children([&] {
      c.Icon(icon(iconName, 1.8f), 16 * k).TextColor(pal.Muted).Shrink(0);
      c.Text(label).FontSize(13 * k).FontWeight(600).TextColor(pal.Text).Grow(1).Basis(0);
      // The chevron points along the reading direction, and its key carries that direction, so a
      // switch between left-to-right and right-to-left gives a new element instead of reusing the
      // old one.
      c.Icon(icon(rtl ? "left" : "right", 1.8f), 14 * k)
          .Key(key + ":chevron-" + (rtl ? "left" : "right"))
          .TextColor(pal.Muted)
          .Shrink(0);
    });
  });
  // Opening a page also leaves a request for its Back button, which accountSyncPageView fulfils
  // when it draws that button. Without it the focus would stay on a row that is no longer drawn.
  if (b.Clicked()) {
    acct.page = target;
    acct.focusKey = "sync-back";
  }
}

void Settings::accountSyncRowsView(tk::Ctx& c, const AccountSync& y, const strs& s, float k,
                                   const Palette& pal) {
  c.Column("sync-rows").Gap(6).Children([&] {
    // The label changes from future to present tense once sync is offered, but the target is page
    // 1 in both cases; the page picks its own title and notes from the same flag.
    syncNavRow(c, 1, "star",
               y.Offered ? tr(s, "Your account syncs", "Ваш аккаунт синхронизируется")
                         : tr(s, "Your account will sync", "Ваш аккаунт будет синхронизироваться"),
               k, pal);
    syncNavRow(c, 2, "key", tr(s, "Stays on this device", "Остаётся на этом устройстве"), k, pal);
  });
}

// Draws the page that a row opened, with Back button, heading and cards. Leaving it by Escape or
// by Back runs the same goBack, so both ways return the focus to the row that the user came from.
void Settings::accountSyncPageView(tk::Ctx& c, const AccountSync& y, const strs& s, float k,
                                   const Palette& pal) {
  // Read once at the top and used for the title, the icon, the cards and the return focus, so
  // these agree even after goBack has set acct.page to 0.
  const bool local = acct.page == 2;
  std::string title =
      local ? tr(s, "Stays on this device", "Остаётся на этом устройстве")
      : y.Offered
          ? tr(s, "What syncs with your account", "Что синхронизируется с аккаунтом")
          : tr(s, "What will sync with your account", "Что будет синхронизироваться с аккаунтом");
  auto goBack = [&] {
    acct.focusKey = local ? "sync-row-local" : "sync-row-sync";
    acct.page = 0;
  };
  // Escape leaves before anything is drawn, so this call adds no elements for the page in that
  // frame.
  if (c.KeyPressed(tk::key::Escape)) return goBack();
  const bool rtl = c.Rtl();
  c.Column("sync-page").Gap(10).Children([&] {
    const std::string back = tr(s, "Back", "Назад");
    tk::El b = c.Button("sync-back");
    b.Height(28 * k).Padding(0, 8).Radius(7).AlignSelf(tk::Align::Start).Label(back);
    if (b.Hovered()) b.Background(pal.Press);
    // Picks up the request that syncNavRow left on the click, once, as the rows do with theirs.
    if (acct.focusKey == "sync-back") {
      acct.focusKey.clear();
      b.Focus();
    }
    b.Children([&] {
      c.Row().Gap(4).Align(tk::Align::Center).Children([&] {
        // The mirror image of the chevron in the rows: Back points against the reading direction.
        c.Icon(icon(rtl ? "right" : "left", 1.8f), 14 * k)
            .Key(std::string("sync-back:chevron-") + (rtl ? "right" : "left"))
            .TextColor(pal.Muted)
            .Shrink(0);
        c.Text(back).FontSize(12.5f * k).FontWeight(600).TextColor(pal.Text);
      });
    });
    // The click is read here but acted on at the end of the column, so acct does not change while
    // the rest of the page is being drawn.
    const bool clicked = b.Clicked();
    c.Row().Gap(6).Align(tk::Align::Center).Children([&] {
      c.Icon(icon(local ? "key" : "star", 1.8f), 14 * k).TextColor(pal.Muted).Shrink(0);
      c.Text(title).FontSize(13 * k).FontWeight(650).TextColor(pal.Text).Grow(1).Basis(0);
    });
    accountCardBox(c, "acct-sync-info", pal).Children([&] {
      accountSyncPageBody(c, y, local, s, k, pal);
    });
    if (clicked) goBack();
  });
}

// Draws the reset card in one of three forms: the button, the question that replaces it, or the
// progress line. confirmAcctReset chooses between the first two, and y.StatsReset == 1 overrides
// both.
void Settings::accountStatsReset(tk::Ctx& c, const AccountSync& y, const strs& s, float k,
                                 const Palette& pal) {
  // The card needs a command object that implements accountStatsCommands and an active sync. The
  // cast gives null for a null cmd as well as for one without that interface. Clearing the flag
  // matters here: otherwise an open question would come back by itself when sync becomes active
  // again.
  auto* sc = dynamic_cast<accountStatsCommands*>(cmd);
  if (sc == nullptr || !y.Active) {
    confirmAcctReset = false;
    return;
  }
  // The question takes the place of the button that asked: its Cancel
  // takes the focus as it opens, and the button the focus back as it
  // closes. While the reset runs the progress line stands alone in the
  // card and holds the focus (named by what it says, so that a screen
  // reader hears it and the next Tab goes on from here); the button takes
  // it back as it shows again.
  statsResetFocus_.Frame(c, "sync-stats-reset-card", [this, running = y.StatsReset == 1] {
    // The keys named in these views have to match the elements drawn below, or the focus has
    // nowhere to land. The value running is a copy, while confirmAcctReset is read through this
    // when the callback runs.
    if (running)
      return focusHandOver::View{.shown = "running", .fallback = "sync-stats-reset-line"};
    return focusHandOver::View{.shown = confirmAcctReset ? "ask" : "",
                               .first = confirmAcctReset ? "sync-stats-reset-cancel" : "",
                               .fallback = "sync-stats-reset"};
  });
  // Progress, success and failure lines share one key through this helper, and at most one of them
  // is drawn per frame.
  auto line = [&](std::string_view key, const std::string& t, Color col) {
    return c.Text(t).Key(key).FontSize(12.5f * k).TextColor(col).Lines(0);
  };
  c.Column("sync-stats-reset-card").Gap(8).Children([&] {
    // StatsReset is 1 while the reset runs, 2 after success and 3 after failure; any other value
    // draws no status line. The early return leaves out the button and the question, so a second
    // reset cannot be started from here during the first.
    if (y.StatsReset == 1) {
      confirmAcctReset = false;
      // Focusable lets the hand-over above place the focus on this text, while TabStop(false)
      // keeps it out of the Tab order.
      line("sync-stats-reset-line", tr(s, "Resetting statistics…", "Сброс статистики…"), pal.Muted)
          .Focusable()
          .TabStop(false);
      return;
    }
    // A result does not end the function: the button follows below it, so after a failure the user
    // can try again at once.
    if (y.StatsReset == 2)
      line("sync-stats-reset-line", tr(s, "Statistics were reset.", "Статистика сброшена."),
           pal.Muted);
    else if (y.StatsReset == 3)
      line("sync-stats-reset-line",
           tr(s, "Sonavel could not reset the statistics. Try again later.",
              "Sonavel не смог сбросить статистику. Повторите попытку позже."),
           pal.Warning);
    if (confirmAcctReset) {
      const std::string question =
          tr(s,
             "This clears the listening statistics of your account on all your devices. Time "
             "that a device did not send yet is dropped when the device learns about the reset.",
             "Это очистит статистику прослушивания вашего аккаунта на всех устройствах. Время, "
             "которое устройство ещё не отправило, отбрасывается, когда устройство узнаёт о "
             "сбросе.");
      line("sync-stats-reset-ask", question, pal.Warning);
      c.Row().Gap(8).Children([&] {
        // The focus lands on Cancel: a screen reader says what it answers.
        tk::El no = textButton(c, tr(s, "Cancel", "Отмена"), false, pal, "sync-stats-reset-cancel");
        no.GetNode().access.description = question;
        if (no.Clicked()) confirmAcctReset = false;
        if (accountButton(c, "sync-stats-reset-confirm",
                          tr(s, "Reset all account statistics", "Сбросить всю статистику аккаунта"),
                          true, false, pal)) {
          // The click that sends the command also closes the question, so the confirm button is
          // gone when the card is drawn again. The progress line then depends on y.StatsReset and
          // not on this flag.
          confirmAcctReset = false;
          sc->ResetAccountStatistics();
        }
      });
    } else {
      tk::El b = textButton(c, tr(s, "Reset account statistics", "Сбросить статистику аккаунта"),
                            false, pal, "sync-stats-reset");
      b.AlignSelf(tk::Align::Start);
      // The first click sends nothing; it opens the question, and the reset itself needs the
      // second button.
      if (b.Clicked()) confirmAcctReset = true;
    }
  });
}

}  // namespace sonavel::ui
