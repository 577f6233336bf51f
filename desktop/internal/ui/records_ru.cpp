// The Russian text records.
#include "ui/records_internal.h"

namespace sonavel::ui::internal {

using playback::Action;
using playback::ErrorKind;

// Builds the Russian wording of the interface: strs carries the everyday labels and the player
// strings, xstrs the longer messages, the system check, the consent text, settings and statistics.
// Each builder starts from a fresh local record, assigns it field by field and returns it by
// value, with no shared state between calls. Because Russian nouns change form by case and number,
// many texts are phrased so that an inserted name or number needs no agreement. Keep that phrasing
// when editing, and keep the tokens in braces unchanged.
strs makeStrsRu() {
  strs s;
  s.lang = "ru";
  s.search = "Найти станции…";
  s.stations = "Станции";
  s.live = "LIVE";
  s.genreImage = "Картинка жанра";
  s.appName = "Sonavel";
  s.chooseStation = "Выберите станцию из списка";
  s.connecting = "Подключение…";
  s.reconnecting = "Переподключение…";
  // The state and the command in pause below happen to share one word in Russian. They remain
  // separate fields because other languages differ, as Korean does with 일시 정지됨 and 일시 정지.
  s.paused = "Пауза";
  s.stopped = "Остановлено";
  s.play = "Играть";
  s.pause = "Пауза";
  s.stop = "Остановить";
  s.volume = "Громкость";
  s.mute = "Без звука";
  s.unmute = "Включить звук";
  s.share = "Поделиться";
  s.options = "Параметры";
  s.copyTrack = "Скопировать трек";
  s.quit = "Выйти из Sonavel";
  s.nothingFound = "Станции не найдены";
  s.open = "Открыть Sonavel";
  s.clear = "Очистить поиск";
  s.favorites = "Избранное";
  s.genres = "Жанры";
  s.recent = "Недавние поиски";
  s.noRecent = "Нет недавних поисков";
  s.start = "Обзор";
  s.tipStart = "Найти станции, подкасты и категории";
  s.stationLogo = "Логотип станции";
  s.trackCover = "Обложка трека";
  s.edit = "Изменить";
  s.done = "Готово";
  s.reorder = "Переставить";
  s.retry = "Повторить";
  s.addFavorite = "Добавить в избранное";
  s.removeFavorite = "Убрать из избранного";
  s.quieter = "Тише";
  s.louder = "Громче";
  s.appIcon = "Значок Sonavel";
  s.tipFavorites = "Показать сохранённое: радио, подкасты и файлы";
  s.tipGenres = "Станции по жанрам";
  s.tipEdit = "Изменить порядок или удалить станции";
  s.tipDone = "Завершить изменение";
  s.playlist = "Плейлист";
  s.tipPlaylist = "Показать треки папки MP3";
  // Works on s.np in place through a reference, so nothing has to be copied back before the
  // return.
  npStrings& n = s.np;
  n.open = "Открыть Now Playing";
  n.back = "Назад";
  n.actions = "Действия";
  n.prevStation = "Предыдущая станция";
  n.nextStation = "Следующая станция";
  // The feminine adjective agrees with the implied word for station, as does nextHint.
  n.prevHint = "Предыдущая избранная";
  n.nextHint = "Следующая избранная";
  n.earlier = "Ранее на этой станции";
  n.copyOf = "Скопировать {track}";
  // Ends in a preposition, so it is complete only when followed by a name from findNames.
  n.findIn = "Найти трек в";
  n.sleepTimer = "Таймер сна";
  n.off = "Выкл";
  // The abbreviation avoids plural forms: 1, 2 and 5 minutes would each need a different ending if
  // the word were written out, while "{n} мин" fits any number.
  n.minutes = "{n} мин";
  n.appleMusic = "Apple Music";
  n.disconnect = "Отключить сейчас";
  n.openHint = "Открыть Now Playing";
  // The order is the same as in the Korean and Chinese records. Service names stay in their own
  // spelling, and only the web search entry is translated.
  n.findNames = {"Apple Music", "Spotify", "YouTube Music", "Bandcamp", "Веб-поиск"};
  n.equalizer = "Эквалайзер…";
  // Short error lines keyed by error kind. The assignment sets the whole table at once, so a kind
  // not listed here has no Russian line. The timeout and network lines repeat the "timeout" title
  // and x.noConnection in makeXstrsRu.
  s.errs = {
      {ErrorKind::kTimeout, "Станция не отвечает"},
      {ErrorKind::kNetwork, "Нет соединения"},
      {ErrorKind::kForbidden, "Станция запретила доступ"},
      {ErrorKind::kNotFound, "Поток не найден"},
      {ErrorKind::kServer, "Ошибка сервера станции"},
      {ErrorKind::kFormat, "Формат потока не поддерживается"},
  };
  return s;
}

xstrs makeXstrsRu() {
  xstrs x;
  // Each entry gives a title, an explanation and an action, and the action has to suit the advice:
  // a wrong address leads to kChangeAddress, a station that is gone or restricted to kFindSimilar.
  // "offline_mode" alone has kNone, since a retry would not help while that mode is on. Keys and
  // actions must match the other languages, or the same problem would offer different steps
  // depending on the language.
  x.ux = {
      {"offline",
       {"Нет интернета", "Sonavel продолжит, когда соединение появится.", Action::kRetry}},
      {"offline_mode",
       {"Автономный режим включён",
        "Работают только сервер фонотеки и локальные файлы. Интернет-станции в автономном "
        "режиме не играют.",
        Action::kNone}},
      {"timeout",
       {"Станция не отвечает",
        "Сервер станции не ответил за 15 секунд. Возможно, он временно недоступен.",
        Action::kRetry}},
      {"http_4xx",
       {"Поток недоступен", "Сервер вернул ошибку {code}. Адрес мог измениться.", Action::kRetry}},
      {"geo",
       {"Недоступно в вашем регионе", "Правообладатель ограничил вещание этой станции.",
        Action::kFindSimilar}},
      {"unsupported_format",
       {"Формат не поддерживается",
        "Поток в формате {codec}, который Sonavel не умеет воспроизводить.", Action::kOtherStream}},
      {"not_audio",
       {"Это не аудиопоток", "По адресу находится {content-type}, а не звук.",
        Action::kChangeAddress}},
      {"output", {"Нет аудиовыхода", "Подключите наушники или колонки.", Action::kRetry}},
      {"codec_missing",
       {"Нет декодера AAC", "Станция вещает в формате AAC, а в системе нет декодера для него.",
        Action::kCheckSystem}},
      {"station_removed",
       {"Станции больше нет в каталоге",
        "Станция удалена из каталога. Избранное сохранило её название.", Action::kFindSimilar}},
      {"playlist_invalid",
       {"Неверный плейлист станции",
        "В плейлисте по этому адресу нет потока, который можно воспроизвести.",
        Action::kChangeAddress}},
      {"buffer_unavailable",
       {"Отложенное воспроизведение недоступно",
        "Sonavel не может сохранить звук на паузе. Воспроизведение продолжится в прямом эфире.",
        Action::kGoLive}},
      {"unknown",
       {"Не удалось воспроизвести", "Sonavel не смог воспроизвести эту станцию. Повторите попытку.",
        Action::kRetry}},
  };
  // Versions of the three ux texts that contain {code}, {codec} or {content-type}, reworded to
  // need no value. Without them a missing value would leave a raw token or a gap: "Сервер вернул
  // ошибку {code}." becomes "Сервер вернул ошибку."
  x.plain = {
      {"http_4xx", "Сервер вернул ошибку. Адрес мог измениться."},
      {"unsupported_format",
       "Формат потока не поддерживается. Sonavel не умеет его воспроизводить."},
      {"not_audio", "По адресу находятся данные, а не звук."},
  };
  // The last three names describe the function instead of naming the component, where the Korean
  // and Chinese tables use AppIndicator and Secret Service. The keys are still the same, and they
  // tie each name to its line in sysText.
  x.sysName = {
      {"aac", "Декодер AAC"},
      {"mfp", "Пакет Media Feature Pack"},
      {"indicator", "Значок в верхней панели"},
      {"secrets", "Хранилище паролей"},
      {"shortcuts", "Глобальные сочетания клавиш"},
  };
  // The "aac" and "mfp" lines are equal because lacking either one has the same effect, so edit
  // both together.
  x.sysText = {
      {"aac", "Без него не играют станции AAC и HLS."},
      {"mfp", "Без него не играют станции AAC и HLS."},
      {"indicator", "Без него нет значка в верхней панели. Sonavel работает в обычном окне."},
      {"secrets", "Без него пароли сервисов не сохраняются."},
      {"shortcuts", "Без него глобальные сочетания клавиш не работают."},
  };
  x.buffering = "Буферизация…";
  x.bufferingPct = "Буферизация {n}%";
  x.pausedConn = "Пауза · соединение {t}";
  x.noConnection = "Нет соединения";
  x.noInternet = "Нет интернета";
  // Starts in lower case, unlike the labels around it, so it reads as the continuation of a line
  // and not as a sentence of its own. With n = 5 it gives "повтор через 5 с".
  x.retryIn = "повтор через {n} с";
  x.reconnectingNow = "Переподключение…";
  x.goLiveFull = "В прямой эфир";
  x.reportShort = "Сообщить…";
  x.rowPlaying = "Играет";
  x.rowPaused = "На паузе";
  x.rowConnecting = "Подключение";
  x.rowFailed = "Ошибка";
  x.rowFavorite = "В избранном";
  x.stoppedAt = "Остановлено";
  x.goLive = "В эфир";
  x.sleepIn = "Сон через {t}";
  x.secondsUnit = "с";
  x.resizePanel = "Изменить размер панели";
  x.retry = "Повторить";
  x.reportProblem = "Сообщить о проблеме";
  x.findSimilar = "Найти похожие";
  x.otherStream = "Другой поток ▾";
  x.changeAddress = "Изменить адрес";
  x.checkAgain = "Проверить снова";
  // The colon lets the station name stand unchanged. Placed directly after the verb, it could call
  // for another case.
  x.couldNotPlay = "Не удалось воспроизвести: {name}";
  x.details = "Подробнее";
  x.technical = "Технические подробности";
  x.close = "Закрыть";
  x.errorCode = "Код";
  x.httpStatus = "Статус HTTP";
  x.time = "Время";
  x.url = "Адрес";
  x.sysTitle = "Чтобы всё работало, установите:";
  x.sysSystem = "Система:";
  // The capitals are part of this string, as in sysRecommended and sysNotChecked; the other two
  // languages have no such form for their words.
  x.sysImportant = "ВАЖНО";
  x.sysRecommended = "РЕКОМЕНДУЕТСЯ";
  x.sysUnknown = "Не удалось проверить";
  x.sysLater = "Позже";
  x.sysCheckAgain = "Проверить снова";
  x.sysCopy = "Скопировать команду";
  x.sysCopied = "Скопировано";
  x.sysRestart = "Перезапустите Sonavel";
  // Names the packages in words and gives no command, because the package manager of an
  // unrecognised distribution is not known.
  x.sysUnknownDistro =
      "Установите плагин GStreamer libav или FFmpeg из репозитория вашего дистрибутива.";
  x.sysCommand = "Команда";
  x.sysNotChecked = "НЕ ПРОВЕРЕНО";
  x.sysFlatpak = "Flatpak";
  x.welcomeTitle = "Добро пожаловать в Sonavel";
  x.welcomeSub = "Тысячи радиостанций — прямо из строки меню";
  x.consentTitle = "Передавать данные об использовании";
  // One string made of adjacent literals; the trailing spaces inside the quotes keep the words
  // apart. It refers to the settings section by name, so renaming x.settings means changing the
  // inflected form here. The statements about data sent, storage time and exclusions must stay
  // equal in meaning across the languages.
  x.consentText =
      "Sonavel передаёт в Amplitude, сервис аналитики в ЕС, станции, жанры и треки, которые вы "
      "слушаете, и текст вашего поиска. Это может показывать религиозные или политические "
      "взгляды. Amplitude хранит ваш IP-адрес и определяет страну и город. Пока вы вошли, данные "
      "связаны с аккаунтом. Данные хранятся один год. Вы можете отключить передачу в любой момент "
      "в Настройках. Sonavel не передаёт ваши станции, адреса потоков, имена файлов и локальную "
      "музыку.";
  x.consentYes = "Передавать данные";
  x.consentNo = "Нет, спасибо";
  x.addByURL = "Добавить по URL";
  x.autostart = "Запускать Sonavel при входе";
  x.emptyFav = "Здесь будут ваши станции";
  // In these titles the country or language follows a colon and keeps its dictionary form: for
  // Франция, popTitleC gives "Популярное: Франция". A phrase such as "popular in" would require
  // declining the name.
  x.popTitleCL = "Популярное: {country} · {language}";
  x.popTitleC = "Популярное: {country}";
  x.popTitleL = "Популярное на языке: {language}";
  x.popTitleG = "Популярные станции";
  x.popAuto = "Автоматически";
  x.popDetected = "Определено по IP-адресу · DB-IP";
  x.popChange = "Изменить страну и язык";
  x.popCountry = "Страна";
  x.popLanguage = "Язык";
  x.popSettingsRow = "Страна и язык для рекомендаций";
  x.popDetectedLink = "Открывает db-ip.com";
  x.pickNoMatch = "Нет совпадений";
  x.pickSearchHint = "Введите для поиска";
  x.langSystem = "Системный";
  x.pinOnNote = "Панель не будет закрываться";
  x.pinOffNote = "Панель закроется при щелчке вне её";
  x.results = "Результаты";
  x.scopeAll = "Везде";
  x.scopeStations = "Радио";
  x.scopeTip = "Где искать: везде или только радио";
  // The count comes last so that one form serves every number: "станций: 1" and "станций: 5" both
  // read correctly, while the usual order needs three different endings.
  x.genreRowCount = "станций: {n}";
  x.loadingCatalog = "Загружаем каталог…";
  x.searchingServices = "Ищем в сервисах…";
  x.nothingFoundQ = "Ничего не найдено по «{q}»";
  x.requestStation = "Предложить станцию";
  x.sysOK = "В порядке";
  x.settings = "Настройки";
  x.general = "Основные";
  x.playbackSec = "Воспроизведение";
  x.shortcuts = "Сочетания клавиш";
  x.equalizer = "Эквалайзер";
  x.pluginsSec = "Плагины";
  x.advanced = "Дополнительно";
  x.about = "О Sonavel";
  x.statistics = "Статистика";
  x.accountSec = "Аккаунт";
  x.usageTraffic = "Трафик";
  x.usageTime = "Время прослушивания";
  x.usageTracks = "Треки";
  x.usageStations = "Станции";
  x.usageGenres = "Жанры";
  x.usageToday = "Сегодня";
  x.usageWeek = "Неделя";
  x.usageMonth = "Месяц";
  x.usageAllTime = "За всё время";
  x.usageReset = "Сбросить статистику";
  x.usageResetAsk = "Удалить всю локальную статистику использования?";
  x.usageResetYes = "Удалить";
  x.eqOn = "Вкл.";
  x.eqAuto = "Авто по жанру и станции";
  x.eqPreset = "Пресет";
  x.eqPreamp = "Преамп";
  // The name follows the word for station as a title, so only that word is declined and the name
  // goes in as it is.
  x.eqForStation = "Для станции {name}";
  x.eqUseGenre = "Пресет жанра";
  x.eqManual = "Ручной";
  x.eqSaveAs = "Сохранить как…";
  x.eqRename = "Переименовать";
  x.eqDelete = "Удалить";
  x.eqReset = "Сбросить на 0 дБ";
  // Unit symbols are written in Cyrillic here, also in eqReset above, while the Korean and Chinese
  // records keep the Latin ones. Code that compares or parses units must not rely on these
  // strings.
  x.eqDB = "дБ";
  x.eqHz = "Гц";
  x.eqKHz = "кГц";
  x.eqPresetName = "Имя пресета";
  x.eqStationPreset = "Пресет станции";
  x.miniPlayer = "Плеер";
  x.trackActions = "Действия с треком";
  x.sysCheckSection = "Проверка системы";
  return x;
}

}  // namespace sonavel::ui::internal
