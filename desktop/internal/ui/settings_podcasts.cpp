// The "podcasts" section's two cards: downloads and where the data comes
// from.
#include "ui/flat_text.h"
#include "ui/podtext.h"
#include "ui/settings.h"
#include "ui/syscard.h"

namespace sonavel::ui {

namespace {

// SettingsPagesTest compares the opened address with this text character by character, so a change
// here, even a trailing slash, needs the same change there.
constexpr std::string_view kPodcastIndexURL = "https://podcastindex.org";

// Both texts are passed at the call and s.lang picks between them, so new wording on these cards
// needs its English and its Russian together.
std::string tr(const strs& s, std::string_view en, std::string_view ru) {
  return Translate(s.lang, en, ru);
}

}  // namespace

void Settings::podcastsCards(tk::Ctx& c, const strs& s, const SettingsModel& m,
                             const Palette& pal) {
  const PodcastSettings& p = m.Podcasts;
  // These lambdas capture the parameters and locals by reference, so they may run only while this
  // call is still active; none of them may be stored for a later frame.
  auto card = [&](std::string_view key, const std::function<void()>& body) {
    c.Column(key)
        .Padding(12, 14)
        .Gap(6)
        .Radius(10)
        .Background(pal.Surface)
        .Margin(framework::Insets{8, 0, 0, 0})
        .Children(body);
  };
  // The value's key is derived from the row's: podFolder gives podFolder:value. The label keeps
  // its 100 units, while MinWidth(0) lets a long folder path shrink instead of pushing the row
  // wider.
  auto line = [&](std::string_view key, const std::string& label, const std::string& value) {
    c.Row(key).Gap(10).Children([&] {
      c.Text(label).Width(100).Shrink(0).TextColor(pal.Muted);
      c.SelectableText(std::string(key) + ":value", value).Grow(1).Shrink(1).MinWidth(0);
    });
  };
  card("podDLCard", [&] {
    c.Text(tr(s, "Downloads", "Загрузки")).FontWeight(650);
    line("podFolder", tr(s, "Folder", "Папка"), p.Folder);
    line("podUsed", tr(s, "Used", "Занято"), fmtSize(s.lang, p.UsedBytes));
    // Evaluating the inner condition is what draws the button, so it exists only for commands that
    // also implement downloadsManager; a null cmd casts to null and leaves it out.
    if (auto* dm = dynamic_cast<downloadsManager*>(cmd))
      if (textButton(c, tr(s, "Manage downloads…", "Управлять загрузками…"), false, pal,
                     "podManage")
              .AlignSelf(tk::Align::Start)
              .Clicked())
        dm->ManageDownloads();
  });
  card("podSrcCard", [&] {
    c.Text(tr(s, "Where the data comes from", "Откуда данные")).FontWeight(650);
    framework::text::RichText rich;
    rich.text = tr(s, "Podcast search is by ", "Поиск подкастов — ");
    // Offsets are taken from the string's size in bytes, so the span follows whichever prefix was
    // chosen. In English it runs from 21 to 34; Cyrillic letters take two bytes each, so counted
    // characters would misplace it.
    const size_t a = rich.text.size();
    rich.text += "Podcast Index";
    rich.spans.push_back({.start = a,
                          .end = rich.text.size(),
                          .hasColor = true,
                          .color = pal.Accent,
                          .link = "podindex"});
    rich.text += tr(s, ". A query goes through the Sonavel server without your IP address.",
                    ". Запрос уходит через сервер Sonavel без вашего IP-адреса.");
    tk::El t = c.Rich(rich);
    t.Key("podSrcSearch")
        .LineHeight(framework::text::LineHeight::Times(1.4f))
        .TextColor(pal.Muted)
        .Lines(0);
    // A click is reported for the paragraph as a whole, so whether it hit the link is worked out
    // below.
    if (t.Clicked()) {
      // The pointer is given within the text, the link's regions within the
      // window.
      std::optional<framework::Point> at = t.PointerPos();
      std::optional<Rect> box = c.LastBounds("podSrcSearch");
      if (at && box) {
        // For example, a paragraph at (100, 50) clicked at (30, 5) gives the window point (130,
        // 55).
        const framework::Point win{box->x + at->x, box->y + at->y};
        for (const Rect& r : c.LastLinkRegions("podindex"))
          if (r.Contains(win) && Links != nullptr) base::Ignore(Links->OpenURL(kPodcastIndexURL));
      }
    }
    auto text = [&](std::string_view key, const std::string& body) {
      c.Text(body)
          .Key(key)
          .LineHeight(framework::text::LineHeight::Times(1.4f))
          .TextColor(pal.Muted)
          .Lines(0);
    };
    // The wording must match where the data is kept: with sync on, the claim that subscriptions
    // stay on this computer is dropped and a second paragraph takes its place.
    if (p.Sync) {
      text("podSrcFeeds",
           tr(s,
              "Episodes, covers, and feeds load directly from the sites of the podcast authors. "
              "Those sites see your IP address.",
              "Выпуски, обложки и ленты загружаются напрямую с сайтов авторов подкастов. Эти "
              "сайты видят ваш IP-адрес."));
      text("podSrcSync",
           tr(s,
              "Follows, positions, and played episodes sync with your account. Downloads stay on "
              "this device.",
              "Подписки, позиции и прослушанные эпизоды синхронизируются с аккаунтом. Загрузки "
              "остаются на этом устройстве."));
    } else {
      text("podSrcFeeds",
           tr(s,
              "Episodes, covers, and feeds load directly from the sites of the podcast authors. "
              "Those sites see your IP address. Subscriptions, positions, and downloads stay only "
              "on this computer.",
              "Выпуски, обложки и ленты загружаются напрямую с сайтов авторов подкастов. Эти "
              "сайты видят ваш IP-адрес. Подписки, позиции и загрузки хранятся только на этом "
              "компьютере."));
    }
  });
}

}  // namespace sonavel::ui
