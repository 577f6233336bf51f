/*
 * Resolves short keys, problem numbers and error kinds to interface text or to a further key,
 * using constant tables scanned from the top and fixed comparisons. A keyed message passes through
 * msgOf, which finds the row, and then strs::t, which picks the record's language and falls back
 * to English. sysKey yields a key rather than text, and xstrs::component takes that key to
 * sysName. A miss is not an error here: the caller gets an empty value, a null pointer or a
 * fallback text. The functions change no shared state, so they need no order of calls.
 */
#include "ui/messages.h"

#include <algorithm>
#include <array>

#include "ui/records_internal.h"

namespace sonavel::ui {
namespace {

// The keyed messages, every one in all four languages.
constexpr keyedMsg kMsgs[] = {
    {"playerBar", {"Playback controls", "Управление воспроизведением", "재생 컨트롤", "播放控制"}},
    {"prevTrack", {"Previous track", "Предыдущий трек", "이전 트랙", "上一首"}},
    {"nextTrack", {"Next track", "Следующий трек", "다음 트랙", "下一首"}},
    {"favStationAdd",
     {"Add station to favorites", "Добавить станцию в избранное", "방송국을 즐겨찾기에 추가",
      "将电台添加到收藏"}},
    {"favStationRemove",
     {"Remove station from favorites", "Убрать станцию из избранного", "방송국을 즐겨찾기에서 제거",
      "从收藏中移除电台"}},
    {"toastAdded",
     {"Added to favorites", "Добавлено в избранное", "즐겨찾기에 추가됨", "已添加到收藏"}},
    {"toastRemoved",
     {"Removed from favorites", "Убрано из избранного", "즐겨찾기에서 제거됨", "已从收藏中移除"}},
    {"customBadge", {"Custom", "Своя", "사용자", "自定义"}},
    {"customStation", {"Custom station", "Своя станция", "사용자 방송국", "自定义电台"}},
    {"undo", {"Undo", "Отменить", "실행 취소", "撤销"}},
    {"rename", {"Rename…", "Переименовать…", "이름 변경…", "重命名…"}},
    {"renameTitle", {"Rename station", "Переименовать станцию", "방송국 이름 변경", "重命名电台"}},
    {"save", {"Save", "Сохранить", "저장", "保存"}},
    {"cancel", {"Cancel", "Отмена", "취소", "取消"}},
    {"resetName",
     {"Reset to original name", "Вернуть исходное название", "원래 이름으로 되돌리기",
      "恢复原始名称"}},
    {"errTooLong",
     {"Use 100 characters or fewer.", "Используйте не более 100 символов.",
      "100자 이하로 입력하세요.", "请使用不超过 100 个字符。"}},
    {"errInvalid",
     {"The name has characters that are not allowed.", "В названии есть недопустимые символы.",
      "이름에 허용되지 않는 문자가 있습니다.", "名称包含不允许的字符。"}},
    {"renamed",
     {"Station renamed", "Станция переименована", "방송국 이름이 변경됨", "电台已重命名"}},
    {"stationInfo", {"Station info…", "О станции…", "방송국 정보…", "电台信息…"}},
    {"openSite", {"Open website", "Открыть сайт", "웹사이트 열기", "打开网站"}},
    {"close", {"Close", "Закрыть", "닫기", "关闭"}},
    {"reportProblem", {"Report a problem", "Сообщить о проблеме", "문제 신고", "报告问题"}},
    {"recent", {"Recently played", "Недавно слушали", "최근 재생", "最近播放"}},
    {"playName", {"Play {name}", "Включить {name}", "{name} 재생", "播放 {name}"}},
    {"hint",
     {"Tip: Space plays or pauses. {mod}L opens Now Playing. {mod}↑ and {mod}↓ switch stations.",
      "Совет: пробел включает и останавливает звук. {mod}L открывает Now Playing. {mod}↑ и "
      "{mod}↓ переключают станции.",
      "팁: 스페이스 키로 재생하거나 일시 정지합니다. {mod}L은 지금 재생 중을 엽니다. {mod}↑ 및 "
      "{mod}↓로 방송국을 바꿉니다.",
      "提示：按空格键播放或暂停。{mod}L 打开正在播放。{mod}↑ 和 {mod}↓ 切换电台。"}},
    {"gotIt", {"Got it", "Понятно", "확인", "知道了"}},
    {"copied", {"Copied", "Скопировано", "복사됨", "已复制"}},
    {"shareStation", {"Share station", "Поделиться станцией", "방송국 공유", "分享电台"}},
    {"copyStationLink",
     {"Copy station link", "Скопировать ссылку на станцию", "방송국 링크 복사", "复制电台链接"}},
    {"moveTop", {"Move to top", "Переместить наверх", "맨 위로 이동", "移到顶部"}},
    {"findSimilar",
     {"Find similar stations", "Найти похожие станции", "비슷한 방송국 찾기", "查找相似电台"}},
    {"change", {"Change", "Изменить", "변경", "更改"}},
    {"editStation", {"Edit…", "Изменить…", "편집…", "编辑…"}},
    {"editTitle", {"Edit station", "Изменить станцию", "방송국 편집", "编辑电台"}},
    {"errFormTooLong",
     {"A text is too long. Shorten it and try again.",
      "Текст слишком длинный. Сократите его и повторите.",
      "텍스트가 너무 깁니다. 줄여서 다시 시도하세요.", "文本太长。请缩短后重试。"}},
    {"errFormInvalid",
     {"A field has characters that are not allowed.", "В поле есть недопустимые символы.",
      "필드에 허용되지 않는 문자가 있습니다.", "字段包含不允许的字符。"}},
    {"errFormSecret",
     {"The address holds a password or a key. Remove it from the address.",
      "В адресе есть пароль или ключ. Уберите его из адреса.",
      "주소에 비밀번호나 키가 들어 있습니다. 주소에서 지우세요.",
      "地址中包含密码或密钥。请从地址中删除。"}},
    {"errFormDuplicate",
     {"This address is already in your stations.", "Этот адрес уже есть в ваших станциях.",
      "이 주소는 이미 내 방송국에 있습니다.", "此地址已在你的电台中。"}},
    {"errFormOther",
     {"Sonavel could not save the station. Try again.",
      "Sonavel не смог сохранить станцию. Повторите попытку.",
      "Sonavel이 방송국을 저장하지 못했습니다. 다시 시도하세요.",
      "Sonavel 无法保存电台。请重试。"}},
    {"addTitle", {"Add station", "Добавить станцию", "방송국 추가", "添加电台"}},
    {"streamAddress", {"Stream address", "Адрес потока", "스트림 주소", "流地址"}},
    {"nameLabel", {"Name", "Название", "이름", "名称"}},
    {"descLabel",
     {"Description (optional)", "Описание (необязательно)", "설명 (선택)", "描述（可选）"}},
    {"addToFav", {"Add to favorites", "Добавить в избранное", "즐겨찾기에 추가", "添加到收藏"}},
    {"saveUnchecked",
     {"Save without checking", "Сохранить без проверки", "확인 없이 저장", "不检查直接保存"}},
    {"loginSaved", {"Login: saved", "Логин: сохранён", "로그인: 저장됨", "登录信息：已保存"}},
    {"loginRemoved",
     {"Login: will be removed", "Логин: будет удалён", "로그인: 삭제 예정", "登录信息：将被删除"}},
    {"removeLogin", {"Remove login", "Удалить логин", "로그인 삭제", "删除登录信息"}},
    {"loginHTTPWarn",
     {"The login goes over an unencrypted connection.",
      "Логин передаётся по незащищённому соединению.",
      "로그인 정보가 암호화되지 않은 연결로 전송됩니다.", "登录信息将通过未加密的连接传输。"}},
    {"checking", {"Checking…", "Проверяем…", "확인 중…", "检查中…"}},
    {"badURL",
     {"Enter an address that starts with http:// or https://",
      "Введите адрес, который начинается с http:// или https://",
      "http:// 또는 https://로 시작하는 주소를 입력하세요",
      "请输入以 http:// 或 https:// 开头的地址"}},
    {"requestTitle", {"Request a station", "Предложить станцию", "방송국 요청", "请求电台"}},
    {"requestHint",
     {"Station name or website", "Название станции или сайт", "방송국 이름 또는 웹사이트",
      "电台名称或网站"}},
    {"requestNote",
     {"Sonavel shows the mail text first. Nothing leaves your device until you confirm.",
      "Sonavel сначала показывает текст письма. Ничего не уходит с устройства, пока вы не "
      "подтвердите.",
      "메일 내용을 먼저 보여줍니다. 확인하기 전에는 아무것도 전송되지 않습니다.",
      "Sonavel 会先显示邮件内容。在你确认之前不会发送任何内容。"}},
    {"send", {"Send", "Отправить", "보내기", "发送"}},
    {"clearHistory", {"Clear", "Очистить", "지우기", "清除"}},
    {"removeSearch",
     {"Remove {q} from recent searches", "Убрать «{q}» из недавних запросов",
      "최근 검색에서 {q} 제거", "从最近搜索中移除 {q}"}},
    {"showMore", {"Show more", "Показать ещё", "더 보기", "显示更多"}},
    {"sort", {"Sort", "Порядок", "정렬", "排序"}},
    {"sortTip", {"Sort favorites", "Порядок избранного", "즐겨찾기 정렬", "排序收藏"}},
    {"sortManual", {"Manual order", "Мой порядок", "직접 정렬", "手动排序"}},
    {"sortName", {"Name", "По названию", "이름순", "按名称"}},
    {"sortRecent", {"Recently played", "Недавно слушали", "최근 재생순", "最近播放"}},
    {"sortGenre", {"By genre", "По жанрам", "장르별", "按流派"}},
    {"genreOther", {"Other", "Другое", "기타", "其他"}},
    {"moveUp", {"Move up", "Переместить выше", "위로 이동", "上移"}},
    {"moveDown", {"Move down", "Переместить ниже", "아래로 이동", "下移"}},
    {"filterHint",
     {"Start typing to filter your favorites", "Начните вводить, чтобы отфильтровать избранное",
      "입력하여 즐겨찾기 필터링", "输入以筛选收藏"}},
    {"historyCleared",
     {"Search history cleared", "История поиска очищена", "검색 기록이 지워짐", "已清除搜索历史"}},
    {"origName",
     {"Original name: {name}", "Исходное название: {name}", "원래 이름: {name}",
      "原始名称：{name}"}},
};

// Plain C strings let welcomeTagline hand out the text pointer itself and use null for a language
// that has no row.
struct taggedText {
  const char* lang;
  const char* text;
};
// Tags must be spelled exactly as in strs::lang, because welcomeTagline compares the whole tag:
// "zh-Hans" matches, "zh" does not. The rows cover "en" and the three tags that strs::t tests, so
// welcomeSubtitle needs the record's own text only for some other tag.
constexpr taggedText kTaglines[] = {
    {"en", "Thousands of radio stations — right from the system tray"},
    {"ru", "Тысячи радиостанций — прямо из системного трея"},
    {"ko", "수많은 라디오 방송국을 시스템 트레이에서 바로 만나보세요"},
    {"zh-Hans", "数千个电台，直接从系统托盘收听"},
};

// The position is the key: the entry at index i belongs to problem i + 1. Inserting or sorting
// rows would silently give existing numbers another text, so a new problem goes at the end, where
// the size check in accountSyncProblem picks it up.
constexpr i18n kSyncProblems[] = {
    {"Your account storage is full. Delete data to continue to sync.",
     "Хранилище аккаунта заполнено. Удалите данные, чтобы продолжить синхронизацию."},
    {"Update Sonavel to continue to sync. Your changes stay on this device.",
     "Обновите Sonavel, чтобы продолжить синхронизацию. Изменения остаются на этом устройстве."},
    {"Sync is paused. Your changes stay on this device.",
     "Синхронизация приостановлена. Изменения остаются на этом устройстве."},
    {"The sync service is not available. Sonavel tries again.",
     "Сервис синхронизации недоступен. Sonavel повторит попытку."},
    {"Sonavel could not read local data. Sync is paused.",
     "Sonavel не смог прочитать локальные данные. Синхронизация приостановлена."},
};

// The text holds English first, then Russian. The order matters because the rows fill it by
// position, and swapped texts would still compile.
struct keyedPair {
  std::string_view key;
  i18n text;
};
// Words in braces are placeholders that discoverTitle leaves in the text for its caller to fill.
// Both languages of a row use the same placeholder name, so one substitution works for either; a
// renamed placeholder has to change in both.
constexpr keyedPair kShelfTitles[] = {
    {"T1", {"Because you like {genre}", "Потому что вы любите {genre}"}},
    {"T2", {"More like {station}", "Похоже на {station}"}},
    {"T3", {"Podcasts: {category}", "Подкасты: {category}"}},
    {"T4", {"Fresh episodes: {category}", "Свежие выпуски: {category}"}},
    {"T5", {"More like {show}", "Похоже на {show}"}},
    {"T6", {"Genres to explore", "Жанры для открытий"}},
    {"T7", {"Popular in {country}", "Популярное: {country}"}},
    {"T8", {"Trending podcasts", "Растут подкасты"}},
    {"T9", {"Something new: {genre}", "Что-то новое: {genre}"}},
    {"T10", {"New episodes", "Новые выпуски"}},
};

}  // namespace

// The span looks straight at the static table without a copy, so it stays valid for the life of
// the program and follows the order of the rows.
std::span<const keyedMsg> msgs() { return kMsgs; }

// Compares whole, case-sensitive identifiers and stops at the first match, so a second row with
// the same identifier would never be reached. The result refers to the table row itself, and
// placeholders such as {name} or {mod} are still in its texts.
const msg& msgOf(std::string_view id) {
  // Static because the function returns a reference, which would dangle if this were an ordinary
  // local. Its four texts are empty, so strs::t gives an empty text for an unknown identifier.
  static const msg none{};
  for (const keyedMsg& k : kMsgs) {
    if (k.id == id) return k.m;
  }
  return none;
}

std::string_view errorKey(playback::ErrorKind kind) {
  using playback::ErrorKind;
  // There is no default label, so a compiler that checks enum switches can point out a newly added
  // kind that has no case here.
  switch (kind) {
    case ErrorKind::kTimeout:
      return "timeout";
    case ErrorKind::kNetwork:
      return "offline";
    // Both kinds share one key, so code that sees only the key can no longer tell a forbidden
    // stream from a missing one.
    case ErrorKind::kForbidden:
    case ErrorKind::kNotFound:
      return "http_4xx";
    case ErrorKind::kServer:
      return "unknown";
    case ErrorKind::kFormat:
      return "unsupported_format";
    // Leaves the switch for the empty result below, which is also what a value matching no case
    // gets.
    case ErrorKind::kNone:
      break;
  }
  return "";
}

// The match is exact and case-sensitive: "AAC decoder" gives "aac", while "aac decoder" gives no
// key. If a display name changes where it is produced, it must change here too, or
// xstrs::component will show the untranslated name.
std::string_view sysKey(std::string_view component) {
  if (component == "AAC decoder") return "aac";
  if (component == "AppIndicator") return "indicator";
  if (component == "Secret Service") return "secrets";
  if (component == "Media Feature Pack") return "mfp";
  if (component == "Global shortcuts portal") return "shortcuts";
  return "";
}

// Goes from display name to key to localized name. For "AAC decoder" it looks up "aac" in this
// record's sysName and returns what is stored there.
std::string xstrs::component(std::string_view name) const {
  std::string_view key = sysKey(name);
  if (!key.empty()) {
    // Uses find so that a record without this key falls through to the name below instead of
    // failing.
    if (auto it = sysName.find(key); it != sysName.end()) return it->second;
  }
  // Reached both for a name without a key and for a key that sysName lacks; the user then sees the
  // name as it was passed in.
  return std::string(name);
}

std::string welcomeSubtitle(const strs& s) {
  // The null test decides between tagline and fallback, and it must come before the conversion,
  // since building a std::string from a null pointer is not allowed.
  if (const char* t = internal::welcomeTagline(s.lang)) return t;
  return s.x().welcomeSub;
}

i18n accountSyncProblem(int problem) {
  // Checks both ends before indexing, so 0, negative numbers and 6 all give the empty pair. The
  // size is cast to int to keep the comparison signed.
  if (problem < 1 || problem > int(std::size(kSyncProblems))) return {};
  // Numbers start at 1 and the array at 0: problem 3 reads index 2, "Sync is paused. Your changes
  // stay on this device."
  return kSyncProblems[problem - 1];
}

i18n discoverTitle(std::string_view key) {
  for (const keyedPair& p : kShelfTitles) {
    // Compares the full key, so "T1" does not match the "T10" row.
    if (p.key == key) return p.text;
  }
  return {};
}

// The returned view points at static text rather than into this record, so it may outlive the
// record.
std::string_view strs::t(std::string_view id) const {
  const msg& m = msgOf(id);
  std::string_view pick;
  // English has no branch: "en" and any unlisted tag leave pick empty and so take the English text
  // below.
  if (lang == "ko") {
    pick = m.ko;
  } else if (lang == "ru") {
    pick = m.ru;
  } else if (lang == "zh-Hans") {
    pick = m.zh;
  }
  // An empty translation is treated as missing. With lang "ko", "undo" gives "실행 취소", but a row
  // with an empty Korean text would give its English one.
  return pick.empty() ? m.en : pick;
}

namespace internal {
const char* welcomeTagline(std::string_view lang) {
  for (const taggedText& t : kTaglines) {
    // lang is a string_view, so this compares characters, not pointers. The returned pointer
    // refers to a string literal, and the caller must not free it.
    if (lang == t.lang) return t.text;
  }
  return nullptr;
}
}  // namespace internal

}  // namespace sonavel::ui
