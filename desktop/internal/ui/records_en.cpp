// The English text records.
#include "ui/records_internal.h"

namespace sonavel::ui::internal {

using playback::Action;
using playback::ErrorKind;

// Fills a new record and returns it by value. A field that is not assigned here keeps its default
// from strs, so a field added there needs its English text here.
strs makeStrsEn() {
  strs s;
  // This is a code, not a text to show: PodDuration hands it to Translate, the popular titles to
  // the name functions, and pickCache::get compares it to notice a language change.
  s.lang = "en";
  s.search = "Search stations…";
  s.stations = "Stations";
  s.live = "LIVE";
  s.genreImage = "Genre image";
  // Texts such as `quit` and `open` spell the name out and do not read this field, so a new name
  // has to be changed in each of them.
  s.appName = "Sonavel";
  s.chooseStation = "Choose a station from the list";
  s.connecting = "Connecting…";
  s.reconnecting = "Reconnecting…";
  s.paused = "Paused";
  s.stopped = "Stopped";
  s.play = "Play";
  s.pause = "Pause";
  s.stop = "Stop";
  s.volume = "Volume";
  s.mute = "Mute";
  s.unmute = "Unmute";
  s.share = "Share";
  s.options = "Options";
  s.copyTrack = "Copy track";
  s.quit = "Quit Sonavel";
  s.nothingFound = "No stations found";
  s.open = "Open Sonavel";
  s.clear = "Clear search";
  s.favorites = "Favorites";
  s.genres = "Genres";
  s.recent = "Recent searches";
  s.noRecent = "No recent searches";
  s.start = "Discover";
  s.tipStart = "Find stations, podcasts, and categories";
  s.stationLogo = "Station logo";
  s.trackCover = "Track cover";
  s.edit = "Edit";
  s.done = "Done";
  s.reorder = "Reorder";
  s.retry = "Retry";
  s.addFavorite = "Add to favorites";
  s.removeFavorite = "Remove from favorites";
  s.quieter = "Quieter";
  s.louder = "Louder";
  s.appIcon = "Sonavel app icon";
  s.tipFavorites = "Show what you saved: radio, podcasts, and files";
  s.tipGenres = "Browse stations by genre";
  s.tipEdit = "Change the order or remove stations";
  s.tipDone = "Finish editing";
  s.playlist = "Playlist";
  s.tipPlaylist = "Show the tracks of the MP3 folder";
  // `n` has to stay a reference: the assignments below write into the record that is returned, and
  // a copy would lose them.
  npStrings& n = s.np;
  n.open = "Open Now Playing";
  n.back = "Back";
  n.actions = "Actions";
  n.prevStation = "Previous station";
  n.nextStation = "Next station";
  n.prevHint = "Previous favorite";
  n.nextHint = "Next favorite";
  n.earlier = "Earlier on this station";
  // The word in braces is a placeholder, not text. Its spelling has to stay as it is, while its
  // position in the sentence is free.
  n.copyOf = "Copy {track}";
  n.findIn = "Find track in";
  n.sleepTimer = "Sleep timer";
  n.off = "Off";
  n.minutes = "{n} min";
  n.appleMusic = "Apple Music";
  n.disconnect = "Disconnect now";
  n.openHint = "Open Now Playing";
  // The entries have no keys, so only their position or their text tells them apart; inserting or
  // reordering is more than a change of wording.
  n.findNames = {"Apple Music", "Spotify", "YouTube Music", "Bandcamp", "Web search"};
  n.equalizer = "Equalizer…";
  // Short one-line texts by error kind. The fuller wording, with a title and an action, is in `ux`
  // of makeXstrsEn under string keys, so a change in meaning may concern both.
  s.errs = {
      {ErrorKind::kTimeout, "The station does not respond"},
      {ErrorKind::kNetwork, "No connection"},
      {ErrorKind::kForbidden, "Access denied by the station"},
      {ErrorKind::kNotFound, "Stream not found"},
      {ErrorKind::kServer, "Station server error"},
      {ErrorKind::kFormat, "Stream format not supported"},
  };
  return s;
}

// Fills the second, larger record under the same rule: what is not assigned keeps its default.
// Some texts occur in both records, such as "Retry" and "Reconnecting…", and a change in one does
// not reach the other.
xstrs makeXstrsEn() {
  xstrs x;
  // Each row has a key, then a title, an explanation and an action; kNone marks a state with no
  // action, as in offline mode. Keys are identifiers and stay untranslated. The 15 seconds in the
  // timeout text are plain words, not a placeholder, so they do not follow a changed limit.
  x.ux = {
      {"offline",
       {"No internet", "Sonavel continues when the connection returns.", Action::kRetry}},
      {"offline_mode",
       {"Offline mode is on",
        "Only the library server and local files work. Internet stations do not play in offline "
        "mode.",
        Action::kNone}},
      {"timeout",
       {"Station not responding",
        "The station server did not answer in 15 seconds. It can be temporarily unavailable.",
        Action::kRetry}},
      {"http_4xx",
       {"Stream unavailable", "The server returned error {code}. The address may have changed.",
        Action::kRetry}},
      {"geo",
       {"Not available in your region", "The rights holder restricted broadcast of this station.",
        Action::kFindSimilar}},
      {"unsupported_format",
       {"Unsupported format", "The stream format is {codec}. Sonavel cannot play it.",
        Action::kOtherStream}},
      {"not_audio",
       {"Not an audio stream", "The address contains {content-type}, not audio.",
        Action::kChangeAddress}},
      {"output", {"No audio output", "Connect headphones or speakers.", Action::kRetry}},
      {"codec_missing",
       {"No AAC decoder", "The station broadcasts in AAC format. The system has no decoder for it.",
        Action::kCheckSystem}},
      {"station_removed",
       {"Station no longer in the catalog",
        "The station left the catalog. Your favorite keeps its name.", Action::kFindSimilar}},
      {"playlist_invalid",
       {"Invalid station playlist", "The playlist at this address has no playable stream.",
        Action::kChangeAddress}},
      {"buffer_unavailable",
       {"Delayed playback unavailable",
        "Sonavel cannot keep the paused audio. Playback continues live.", Action::kGoLive}},
      {"unknown",
       {"Couldn't play", "Sonavel could not play this station. Try again.", Action::kRetry}},
  };
  // These three keys are exactly the ones whose `ux` explanation holds a placeholder: {code},
  // {codec} and {content-type}. The wording here needs no value, so it still reads as a full
  // sentence when there is none to fill in. A new explanation with a placeholder needs a row here
  // too.
  x.plain = {
      {"http_4xx", "The server returned an error. The address may have changed."},
      {"unsupported_format", "The stream format is not supported. Sonavel cannot play it."},
      {"not_audio", "The address contains data that is not audio."},
  };
  // The names here and the explanations in `sysText` share the same five keys, so a component is
  // added to or removed from both.
  x.sysName = {
      {"aac", "AAC decoder"},
      {"mfp", "Media Feature Pack"},
      {"indicator", "AppIndicator"},
      {"secrets", "Secret Service"},
      {"shortcuts", "Global shortcuts portal"},
  };
  x.sysText = {
      {"aac", "Without it, AAC and HLS stations do not play."},
      {"mfp", "Without it, AAC and HLS stations do not play."},
      {"indicator",
       "Without it, there is no icon in the top bar. Sonavel works in a regular window."},
      {"secrets", "Without it, service passwords are not saved."},
      {"shortcuts", "Without it, global shortcuts do not work."},
  };
  x.buffering = "Buffering…";
  // The percent sign belongs to the text, so {n} takes a bare number: 40 gives "Buffering 40%".
  x.bufferingPct = "Buffering {n}%";
  // No unit follows {t}, unlike {n} in `retryIn`, so the value has to bring its own.
  x.pausedConn = "Paused · connection {t}";
  x.noConnection = "No connection";
  x.noInternet = "No internet";
  x.retryIn = "retry in {n} s";
  x.reconnectingNow = "Reconnecting…";
  // `goLive` below has the same English text but is a separate field; change both to keep them
  // alike.
  x.goLiveFull = "Go live";
  x.reportShort = "Report…";
  x.rowPlaying = "Playing";
  x.rowPaused = "Paused";
  x.rowConnecting = "Connecting";
  x.rowFailed = "Failed";
  x.rowFavorite = "Favorite";
  x.stoppedAt = "Stopped";
  x.goLive = "Go live";
  x.sleepIn = "Sleep in {t}";
  x.secondsUnit = "s";
  x.resizePanel = "Resize panel";
  x.retry = "Retry";
  x.reportProblem = "Report a problem";
  x.findSimilar = "Find similar";
  // The arrow is a character of the label itself, so it appears wherever this text is shown.
  x.otherStream = "Other stream ▾";
  x.changeAddress = "Change address";
  x.checkAgain = "Check again";
  x.couldNotPlay = "Could not play {name}";
  x.details = "Details";
  x.technical = "Technical details";
  x.close = "Close";
  x.errorCode = "Code";
  x.httpStatus = "HTTP status";
  x.time = "Time";
  x.url = "URL";
  x.sysTitle = "For everything to work, install:";
  x.sysSystem = "System:";
  x.sysImportant = "IMPORTANT";
  x.sysRecommended = "RECOMMENDED";
  x.sysUnknown = "Could not check";
  x.sysLater = "Later";
  x.sysCheckAgain = "Check again";
  x.sysCopy = "Copy command";
  x.sysCopied = "Copied";
  x.sysRestart = "Restart Sonavel";
  // Names what to install and gives no command, because package names and tools differ between
  // distributions.
  x.sysUnknownDistro =
      "Install the GStreamer libav plugin or FFmpeg from your distribution repository.";
  x.sysCommand = "Command";
  x.sysNotChecked = "NOT CHECKED";
  x.sysFlatpak = "Flatpak";
  x.welcomeTitle = "Welcome to Sonavel";
  x.welcomeSub = "Thousands of radio stations — right from the menu bar";
  x.consentTitle = "Share usage";
  // The compiler joins these pieces with nothing between them, so each one but the last ends in a
  // space. The text states what is sent, what is kept and for how long, so it has to change
  // together with the behavior it describes.
  x.consentText =
      "Sonavel sends Amplitude, an analytics service in the EU, the stations, genres, and tracks "
      "you play, and your search text. This can show religious or political views. Amplitude "
      "stores your IP address and finds your country and city. While you are signed in, the data "
      "links to your account. It keeps the data one year. You can turn this off at any time in "
      "Settings. Sonavel never sends your own stations, stream addresses, file names, or local "
      "music.";
  x.consentYes = "Share usage";
  x.consentNo = "No, thanks";
  x.addByURL = "Add by URL";
  x.autostart = "Launch Sonavel at login";
  x.emptyFav = "Your stations will be here";
  // popularTitle fills {country} first and {language} second, and fillOne replaces one occurrence
  // of each, so each placeholder should appear once. When the result is too wide for the pill,
  // popularPillTitle uses `popTitleC` instead.
  x.popTitleCL = "Popular in {country} · {language}";
  x.popTitleC = "Popular in {country}";
  x.popTitleL = "Popular in {language}";
  x.popTitleG = "Popular stations";
  // Shown as the first option of both pickers and as their label when no manual code matches. The
  // search keys in pickCache::get are written out separately, so a new wording here becomes
  // searchable only when it is added there.
  x.popAuto = "Automatic";
  // The credit button joins this text and `popDetectedLink` with ". " for its label, so neither
  // the period nor a trailing space belongs here.
  x.popDetected = "Detected by IP address · DB-IP";
  // Used twice on the header pill: after the title and ". " in its label, and alone as its
  // description.
  x.popChange = "Change country and language";
  x.popCountry = "Country";
  x.popLanguage = "Language";
  x.popSettingsRow = "Country and language for recommendations";
  // Names the site in words, while the click opens kGeoIPAttributionURL; the two have to change
  // together.
  x.popDetectedLink = "Opens db-ip.com";
  x.pickNoMatch = "No matches";
  x.pickSearchHint = "Type to search";
  x.langSystem = "System";
  x.pinOnNote = "Panel stays open";
  x.pinOffNote = "Panel closes when you click outside";
  x.results = "Results";
  x.scopeAll = "All";
  x.scopeStations = "Radio";
  x.scopeTip = "What to search: everywhere or radio";
  x.genreRowCount = "{n} stations";
  x.loadingCatalog = "Loading the catalog…";
  x.searchingServices = "Searching services…";
  // The quotation marks are part of the template, so the query goes in without its own.
  x.nothingFoundQ = "Nothing found for “{q}”";
  x.requestStation = "Request a station";
  x.sysOK = "OK";
  x.settings = "Settings";
  x.general = "General";
  x.playbackSec = "Playback";
  x.shortcuts = "Shortcuts";
  x.equalizer = "Equalizer";
  x.pluginsSec = "Plugins";
  x.advanced = "Advanced";
  x.about = "About Sonavel";
  x.statistics = "Statistics";
  x.accountSec = "Account";
  x.usageTraffic = "Traffic";
  x.usageTime = "Listening time";
  x.usageTracks = "Tracks";
  x.usageStations = "Stations";
  x.usageGenres = "Genres";
  x.usageToday = "Today";
  x.usageWeek = "Week";
  x.usageMonth = "Month";
  x.usageAllTime = "All time";
  x.usageReset = "Reset statistics";
  // The question and the button text in `usageResetYes` share the verb "Delete"; reword them
  // together so the button still answers the question.
  x.usageResetAsk = "Delete all local usage statistics?";
  x.usageResetYes = "Delete";
  x.eqOn = "On";
  x.eqAuto = "Auto by genre/station";
  x.eqPreset = "Preset";
  x.eqPreamp = "Preamp";
  x.eqForStation = "For station {name}";
  x.eqUseGenre = "Use genre preset";
  x.eqManual = "Manual";
  x.eqSaveAs = "Save as…";
  x.eqRename = "Rename";
  x.eqDelete = "Delete";
  x.eqReset = "Reset to 0 dB";
  // This unit and the two below have no leading space, so the spacing comes from the code that
  // joins them to a number.
  x.eqDB = "dB";
  x.eqHz = "Hz";
  x.eqKHz = "kHz";
  x.eqPresetName = "Preset name";
  x.eqStationPreset = "Station preset";
  x.miniPlayer = "Player";
  x.trackActions = "Track actions";
  x.sysCheckSection = "System check";
  return x;
}

}  // namespace sonavel::ui::internal
