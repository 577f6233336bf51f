// The Korean text records.
#include "ui/records_internal.h"

namespace sonavel::ui::internal {

using playback::Action;
using playback::ErrorKind;

// Builds the Korean wording of the interface in two records: strs with the basic labels and the
// player strings, xstrs with error messages, system checks, consent, settings and statistics. Both
// builders take no input, fill a local record by plain assignment and return it by value, so
// neither depends on the other or on call order. Tokens in braces such as {n} or {track} stay in
// the text as marks to be replaced later, so their spelling must match the other languages
// exactly. A field left unassigned still compiles, so a newly added field has to be filled here by
// hand.
strs makeStrsKo() {
  strs s;
  s.lang = "ko";
  s.search = "방송국 검색…";
  s.stations = "방송국";
  s.live = "LIVE";
  s.genreImage = "장르 이미지";
  s.appName = "Sonavel";
  s.chooseStation = "목록에서 방송국을 선택하세요";
  s.connecting = "연결 중…";
  s.reconnecting = "다시 연결 중…";
  s.paused = "일시 정지됨";
  s.stopped = "정지됨";
  s.play = "재생";
  s.pause = "일시 정지";
  s.stop = "정지";
  s.volume = "볼륨";
  s.mute = "음소거";
  s.unmute = "음소거 해제";
  s.share = "공유";
  s.options = "옵션";
  s.copyTrack = "트랙 복사";
  s.quit = "Sonavel 종료";
  s.nothingFound = "방송국을 찾을 수 없습니다";
  s.open = "Sonavel 열기";
  s.clear = "검색 지우기";
  s.favorites = "즐겨찾기";
  s.genres = "장르";
  s.recent = "최근 검색";
  s.noRecent = "최근 검색 없음";
  s.start = "둘러보기";
  s.tipStart = "방송국, 팟캐스트, 카테고리 찾기";
  s.stationLogo = "방송국 로고";
  s.trackCover = "트랙 커버";
  s.edit = "편집";
  s.done = "완료";
  s.reorder = "순서 변경";
  s.retry = "다시 시도";
  s.addFavorite = "즐겨찾기에 추가";
  s.removeFavorite = "즐겨찾기에서 제거";
  s.quieter = "작게";
  s.louder = "크게";
  s.appIcon = "Sonavel 앱 아이콘";
  s.tipFavorites = "저장한 항목 보기: 라디오, 팟캐스트, 파일";
  s.tipGenres = "장르별 방송국 둘러보기";
  s.tipEdit = "순서를 바꾸거나 방송국 제거";
  s.tipDone = "편집 마치기";
  s.playlist = "재생 목록";
  s.tipPlaylist = "MP3 폴더의 트랙 보기";
  // n is a reference, so the assignments below land inside s.np before s is returned. Declared as
  // a copy, it would lose these strings without a compile error.
  npStrings& n = s.np;
  n.open = "지금 재생 중 열기";
  n.back = "뒤로";
  n.actions = "작업";
  n.prevStation = "이전 방송국";
  n.nextStation = "다음 방송국";
  n.prevHint = "이전 즐겨찾기";
  n.nextHint = "다음 즐겨찾기";
  n.earlier = "이 방송국에서 이전에 재생됨";
  n.copyOf = "{track} 복사";
  // Korean puts the particle after the noun, so this heading ends in a colon instead of a word
  // that would have to agree with the name after it.
  n.findIn = "트랙 찾기:";
  n.sleepTimer = "취침 타이머";
  n.off = "끔";
  n.minutes = "{n}분";
  n.appleMusic = "Apple Music";
  n.disconnect = "지금 연결 끊기";
  n.openHint = "지금 재생 중 열기";
  // A positional list: the Russian and Chinese records hold the same five places in the same order
  // and translate only the last one, the web search. Reorder or extend it in all languages
  // together.
  n.findNames = {"Apple Music", "Spotify", "YouTube Music", "Bandcamp", "웹 검색"};
  n.equalizer = "이퀄라이저…";
  // One short line for each of these six error kinds. The timeout line equals the title of the
  // "timeout" entry in makeXstrsKo, and the network line equals x.noConnection; change each pair
  // together so the same failure is not worded in two ways.
  s.errs = {
      {ErrorKind::kTimeout, "방송국이 응답하지 않습니다"},
      {ErrorKind::kNetwork, "연결 없음"},
      {ErrorKind::kForbidden, "방송국이 접근을 거부했습니다"},
      {ErrorKind::kNotFound, "스트림을 찾을 수 없습니다"},
      {ErrorKind::kServer, "방송국 서버 오류"},
      {ErrorKind::kFormat, "지원되지 않는 스트림 형식"},
  };
  return s;
}

xstrs makeXstrsKo() {
  xstrs x;
  // Maps a problem key to a title, an explanation and the action offered with it. The keys are
  // identifiers shared by the languages and are not translated. Three texts hold a token: {code},
  // {codec} and {content-type}. The particles after {code} and {content-type} are written in both
  // forms, 을(를) and 이(가), because the right one depends on the final sound of a value not known
  // here. The 15 seconds in "timeout" are plain text, so a different limit needs new wording.
  x.ux = {
      {"offline",
       {"인터넷 연결 없음", "연결이 돌아오면 Sonavel이 계속 재생합니다.", Action::kRetry}},
      {"offline_mode",
       {"오프라인 모드가 켜져 있습니다",
        "라이브러리 서버와 로컬 파일만 작동합니다. 오프라인 모드에서는 인터넷 방송국이 재생되지 "
        "않습니다.",
        Action::kNone}},
      {"timeout",
       {"방송국이 응답하지 않습니다",
        "방송국 서버가 15초 안에 응답하지 않았습니다. 일시적으로 사용할 수 없을 수 있습니다.",
        Action::kRetry}},
      {"http_4xx",
       {"스트림을 사용할 수 없습니다",
        "서버가 오류 {code}을(를) 반환했습니다. 주소가 바뀌었을 수 있습니다.", Action::kRetry}},
      {"geo",
       {"사용자 지역에서 사용할 수 없습니다", "저작권자가 이 방송국의 방송을 제한했습니다.",
        Action::kFindSimilar}},
      {"unsupported_format",
       {"지원되지 않는 형식", "스트림 형식이 {codec}입니다. Sonavel에서 재생할 수 없습니다.",
        Action::kOtherStream}},
      {"not_audio",
       {"오디오 스트림이 아닙니다", "이 주소에는 오디오가 아닌 {content-type}이(가) 있습니다.",
        Action::kChangeAddress}},
      {"output", {"오디오 출력 없음", "헤드폰이나 스피커를 연결하세요.", Action::kRetry}},
      {"codec_missing",
       {"AAC 디코더 없음", "이 방송국은 AAC 형식으로 방송합니다. 시스템에 해당 디코더가 없습니다.",
        Action::kCheckSystem}},
      {"station_removed",
       {"카탈로그에 더 이상 없는 방송국",
        "방송국이 카탈로그에서 제거되었습니다. 즐겨찾기는 이름을 유지합니다.",
        Action::kFindSimilar}},
      {"playlist_invalid",
       {"잘못된 방송국 재생 목록", "이 주소의 재생 목록에 재생할 수 있는 스트림이 없습니다.",
        Action::kChangeAddress}},
      {"buffer_unavailable",
       {"지연 재생을 사용할 수 없습니다",
        "Sonavel이 일시 정지된 오디오를 보관할 수 없습니다. 실시간으로 계속 재생합니다.",
        Action::kGoLive}},
      {"unknown",
       {"재생할 수 없습니다", "Sonavel이 이 방송국을 재생하지 못했습니다. 다시 시도하세요.",
        Action::kRetry}},
  };
  // Token-free wording for exactly the three ux entries whose text holds a token, for when there
  // is no value to put in. A new ux text with a token needs a line here under the same key.
  x.plain = {
      {"http_4xx", "서버가 오류를 반환했습니다. 주소가 바뀌었을 수 있습니다."},
      {"unsupported_format", "지원되지 않는 스트림 형식입니다. Sonavel에서 재생할 수 없습니다."},
      {"not_audio", "이 주소에는 오디오가 아닌 데이터가 있습니다."},
  };
  // Uses the same five keys as sysText below; a component added to one table needs its entry in
  // the other.
  x.sysName = {
      {"aac", "AAC 디코더"},
      {"mfp", "Media Feature Pack"},
      {"indicator", "AppIndicator"},
      {"secrets", "Secret Service"},
      {"shortcuts", "전역 단축키 포털"},
  };
  // Each line opens with 없으면, "without it", and names no component, so it reads correctly only
  // beside the name from sysName.
  x.sysText = {
      {"aac", "없으면 AAC 및 HLS 방송국이 재생되지 않습니다."},
      {"mfp", "없으면 AAC 및 HLS 방송국이 재생되지 않습니다."},
      {"indicator", "없으면 상단 표시줄에 아이콘이 없습니다. Sonavel은 일반 창으로 작동합니다."},
      {"secrets", "없으면 서비스 비밀번호가 저장되지 않습니다."},
      {"shortcuts", "없으면 전역 단축키가 작동하지 않습니다."},
  };
  x.buffering = "버퍼링 중…";
  x.bufferingPct = "버퍼링 {n}%";
  // No unit follows {t}, so the inserted value must read on its own. In retryIn the unit is part
  // of the text: with n = 5 it gives "5초 후 다시 시도".
  x.pausedConn = "일시 정지 · 연결 {t}";
  x.noConnection = "연결 없음";
  x.noInternet = "인터넷 연결 없음";
  x.retryIn = "{n}초 후 다시 시도";
  x.reconnectingNow = "다시 연결 중…";
  x.goLiveFull = "실시간으로 이동";
  x.reportShort = "신고…";
  x.rowPlaying = "재생 중";
  x.rowPaused = "일시 정지됨";
  x.rowConnecting = "연결 중";
  x.rowFailed = "실패";
  x.rowFavorite = "즐겨찾기";
  x.stoppedAt = "정지됨";
  x.goLive = "실시간";
  x.sleepIn = "{t} 후 취침";
  x.secondsUnit = "초";
  x.resizePanel = "패널 크기 조정";
  x.retry = "다시 시도";
  x.reportProblem = "문제 신고";
  x.findSimilar = "비슷한 방송국 찾기";
  x.otherStream = "다른 스트림 ▾";
  x.changeAddress = "주소 변경";
  x.checkAgain = "다시 확인";
  // Both particle forms are kept here too, since a station name may end in a vowel or a consonant.
  x.couldNotPlay = "{name}을(를) 재생할 수 없습니다";
  x.details = "자세히";
  x.technical = "기술 정보";
  x.close = "닫기";
  x.errorCode = "코드";
  x.httpStatus = "HTTP 상태";
  x.time = "시간";
  x.url = "URL";
  x.sysTitle = "모든 기능을 사용하려면 다음을 설치하세요:";
  x.sysSystem = "시스템:";
  x.sysImportant = "중요";
  x.sysRecommended = "권장";
  x.sysUnknown = "확인할 수 없음";
  x.sysLater = "나중에";
  x.sysCheckAgain = "다시 확인";
  x.sysCopy = "명령 복사";
  x.sysCopied = "복사됨";
  x.sysRestart = "Sonavel을 다시 시작하세요";
  x.sysUnknownDistro = "배포판 저장소에서 GStreamer libav 플러그인이나 FFmpeg를 설치하세요.";
  x.sysCommand = "명령";
  x.sysNotChecked = "확인 안 됨";
  x.sysFlatpak = "Flatpak";
  x.welcomeTitle = "Sonavel에 오신 것을 환영합니다";
  x.welcomeSub = "수많은 라디오 방송국을 메뉴 막대에서 바로";
  x.consentTitle = "사용 정보 공유";
  // The adjacent literals join into one string, so the space at the end of a piece is what
  // separates the words. The text makes concrete statements about what is sent, how long it is
  // kept and what is never sent; if that behaviour changes, this text has to change with it in
  // every language.
  x.consentText =
      "Sonavel은 EU의 분석 서비스인 Amplitude에 재생한 방송국, 장르, 트랙과 검색어를 보냅니다. "
      "이를 통해 종교적 또는 정치적 성향이 드러날 수 있습니다. Amplitude는 IP 주소를 저장하고 "
      "국가와 도시를 파악합니다. 로그인한 동안에는 데이터가 계정에 연결됩니다. 데이터는 1년 동안 "
      "보관됩니다. 설정에서 언제든지 끌 수 있습니다. Sonavel은 직접 추가한 방송국, 스트림 주소, "
      "파일 이름, 로컬 음악을 절대 보내지 않습니다.";
  x.consentYes = "사용 정보 공유";
  x.consentNo = "괜찮습니다";
  x.addByURL = "URL로 추가";
  x.autostart = "로그인할 때 Sonavel 실행";
  x.emptyFav = "여기에 내 방송국이 표시됩니다";
  // Four titles for the four combinations of known values: country and language, country alone,
  // language alone, and neither. The last has no token, so it fits when nothing is known.
  x.popTitleCL = "{country} · {language} 인기";
  x.popTitleC = "{country} 인기";
  x.popTitleL = "{language} 인기";
  x.popTitleG = "인기 방송국";
  x.popAuto = "자동";
  x.popDetected = "IP 주소로 감지됨 · DB-IP";
  x.popChange = "국가 및 언어 변경";
  x.popCountry = "국가";
  x.popLanguage = "언어";
  x.popSettingsRow = "추천에 사용할 국가 및 언어";
  x.popDetectedLink = "db-ip.com 열기";
  x.pickNoMatch = "일치 항목 없음";
  x.pickSearchHint = "입력하여 검색";
  x.langSystem = "시스템";
  x.pinOnNote = "패널이 열린 상태로 유지됩니다";
  x.pinOffNote = "바깥을 클릭하면 패널이 닫힙니다";
  x.results = "결과";
  x.scopeAll = "전체";
  x.scopeStations = "라디오";
  // Names both choices by their labels, scopeAll and scopeStations, so renaming one of those means
  // editing this tip.
  x.scopeTip = "검색 범위: 전체 또는 라디오";
  x.genreRowCount = "방송국 {n}개";
  x.loadingCatalog = "카탈로그 불러오는 중…";
  x.searchingServices = "서비스 검색 중…";
  x.nothingFoundQ = "“{q}”에 대한 결과가 없습니다";
  x.requestStation = "방송국 요청";
  x.sysOK = "정상";
  x.settings = "설정";
  x.general = "일반";
  x.playbackSec = "재생";
  x.shortcuts = "단축키";
  x.equalizer = "이퀄라이저";
  x.pluginsSec = "플러그인";
  x.advanced = "고급";
  x.about = "Sonavel 정보";
  x.statistics = "통계";
  x.accountSec = "계정";
  x.usageTraffic = "데이터 사용량";
  x.usageTime = "청취 시간";
  x.usageTracks = "트랙";
  x.usageStations = "방송국";
  x.usageGenres = "장르";
  x.usageToday = "오늘";
  x.usageWeek = "주";
  x.usageMonth = "월";
  x.usageAllTime = "전체 기간";
  x.usageReset = "통계 초기화";
  x.usageResetAsk = "로컬 사용 통계를 모두 삭제할까요?";
  x.usageResetYes = "삭제";
  x.eqOn = "켜기";
  x.eqAuto = "장르/방송국에 따라 자동";
  x.eqPreset = "프리셋";
  x.eqPreamp = "프리앰프";
  x.eqForStation = "{name} 방송국용";
  x.eqUseGenre = "장르 프리셋 사용";
  x.eqManual = "수동";
  x.eqSaveAs = "다른 이름으로 저장…";
  x.eqRename = "이름 변경";
  x.eqDelete = "삭제";
  x.eqReset = "0 dB로 초기화";
  x.eqDB = "dB";
  x.eqHz = "Hz";
  x.eqKHz = "kHz";
  x.eqPresetName = "프리셋 이름";
  x.eqStationPreset = "방송국 프리셋";
  x.miniPlayer = "플레이어";
  x.trackActions = "트랙 작업";
  x.sysCheckSection = "시스템 확인";
  return x;
}

}  // namespace sonavel::ui::internal
