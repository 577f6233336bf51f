/*
 * Turns the codes and keys of plugins into text for the user, in English and Russian. Permission,
 * role and failure codes go through one table search with a general fallback, so a code without an
 * entry still gets a sentence. The key functions cut a publisher key into pieces that people can
 * compare, and the address functions extract and check the host of a documentation link. The
 * functions keep no state, apart from the date hook that pluginDate reads.
 */
#include "ui/plugin_strings.h"

#include <utility>

#include "ui/report.h"

namespace sonavel::ui {

namespace {

// One table row. The code is a view, so it must refer to text that outlives the table, as the
// string literals here do.
struct coded {
  std::string_view code;
  i18n text;
};

const coded kPermissions[] = {
    {"locale.read", i18n{"See your language and region.", "Видеть ваш язык и регион."}},
    {"catalog.query",
     i18n{"Search the Sonavel station catalog.", "Искать в каталоге станций Sonavel."}},
    {"geo.resolve",
     i18n{"Find your country. Sonavel does the lookup and follows your privacy choice.",
          "Определять вашу страну. Поиск выполняет Sonavel с учётом вашего выбора "
          "конфиденциальности."}},
    {"track.read", i18n{"See which track is playing.", "Видеть, какой трек играет."}},
    {"network.request", i18n{"Connect to the internet addresses listed below.",
                             "Подключаться к интернет-адресам из списка ниже."}},
    {"state.own",
     i18n{"Save its own data on this computer.", "Хранить свои данные на этом компьютере."}},
    {"ui.publish",
     i18n{"Show information in Sonavel windows.", "Показывать информацию в окнах Sonavel."}},
    {"playback.control",
     i18n{"Play, pause, and change stations.", "Запускать, останавливать и менять станции."}},
    {"analysis.read",
     i18n{"Receives sound levels and the sound spectrum of what you play. Gets no sound, no "
          "station, no track, no network, and no storage.",
          "Получает уровни звука и спектр того, что вы слушаете. Не получает сам звук, станцию, "
          "трек, доступ к сети и к хранилищу."}},
    {"media.play", i18n{"Play video from the addresses listed below.",
                        "Воспроизводить видео с адресов из списка ниже."}},
};

const coded kRoles[] = {
    {"discovery", i18n{"Station discovery", "Поиск станций"}},
    {"artwork", i18n{"Cover art lookup", "Поиск обложек"}},
    {"title-normalizer", i18n{"Track title cleanup", "Очистка названий треков"}},
    {"visualizer", i18n{"Visualizer", "Визуализатор"}},
};

const coded kFailures[] = {
    {"busy", i18n{"Another change is running. Try again in a moment.",
                  "Выполняется другое изменение. Повторите через минуту."}},
    {"denied", i18n{"The request is no longer valid. Start again.",
                    "Запрос больше не действует. Начните заново."}},
    {"no-key", i18n{"This package has no publisher key. Ask the publisher to pack it again with "
                    "the current sonavel-plugin tool.",
                    "В пакете нет ключа издателя. Попросите издателя собрать пакет заново "
                    "текущей версией sonavel-plugin."}},
    {"damaged", i18n{"The file is damaged or is not a Sonavel plugin.",
                     "Файл повреждён или не является плагином Sonavel."}},
    {"revoked", i18n{"Sonavel revoked the key of this publisher. Do not use this file.",
                     "Sonavel отозвал ключ этого издателя. Не используйте этот файл."}},
    {"storage", i18n{"Sonavel could not save the plugin. Check the free space and try again.",
                     "Sonavel не смог сохранить плагин. Проверьте свободное место и повторите."}},
    {"conflict", i18n{"A plugin with the same name comes from another publisher or has other "
                      "content. Remove it first.",
                      "Плагин с таким именем получен от другого издателя или имеет другое "
                      "содержимое. Сначала удалите его."}},
    {"rollback", i18n{"A newer version of this plugin is already added.",
                      "Более новая версия этого плагина уже добавлена."}},
    {"signature", i18n{"The signature is not valid for a key that you trust. Do not use this "
                       "file.",
                       "Подпись не подходит ни к одному доверенному ключу. Не используйте этот "
                       "файл."}},
    {"too-large", i18n{"The file is too large.", "Файл слишком большой."}},
    {"up-to-date",
     i18n{"This version of the plugin is already added.", "Эта версия плагина уже добавлена."}},
    {"key-changed", i18n{"This plugin is already added with another publisher key. If you trust "
                         "the new publisher, remove the added plugin first.",
                         "Этот плагин уже добавлен с другим ключом издателя. Если вы доверяете "
                         "новому издателю, сначала удалите добавленный плагин."}},
    {"incompatible", i18n{"This plugin needs features that this version of Sonavel does not "
                          "have.",
                          "Плагину нужны функции, которых нет в этой версии Sonavel."}},
    {"client-too-old", i18n{"This plugin needs a newer version of Sonavel. Update Sonavel first.",
                            "Плагину нужна более новая версия Sonavel. Сначала обновите "
                            "Sonavel."}},
};

// Compares the codes one by one, exactly and with regard to case. The first match wins, so a
// second row with the same code would have no effect. The array size is deduced, so new rows need
// no other change.
template <size_t N>
i18n lookup(const coded (&table)[N], std::string_view code, i18n fallback) {
  for (const coded& c : table) {
    if (c.code == code) return c.text;
  }
  return fallback;
}

constexpr std::string_view kKeyPrefix = "ed25519-sha256:";

}  // namespace

i18n permissionText(std::string_view code) {
  return lookup(kPermissions, code, i18n{"Other access.", "Другой доступ."});
}

i18n roleText(std::string_view role) { return lookup(kRoles, role, i18n{"Other", "Другое"}); }

i18n failureText(std::string_view code) {
  return lookup(kFailures, code,
                i18n{"Sonavel cannot add this plugin.", "Sonavel не может добавить этот плагин."});
}

// Splits a 64-character fingerprint into four lines of four groups of four characters. The prefix
// is optional. The characters themselves are not examined, just their number.
std::vector<std::string> fingerprintLines(std::string_view keyID) {
  std::string_view rest = keyID;
  if (rest.starts_with(kKeyPrefix)) rest.remove_prefix(kKeyPrefix.size());
  // Any other length cannot fill the grid, so the key comes back whole on one line, with its
  // prefix if it had one.
  if (rest.size() != 64) return {std::string(keyID)};
  std::vector<std::string> lines;
  for (size_t line = 0; line < 4; ++line) {
    std::string l;
    for (size_t g = 0; g < 4; ++g) {
      if (g > 0) l += ' ';
      l += rest.substr(line * 16 + g * 4, 4);
    }
    lines.push_back(std::move(l));
  }
  return lines;
}

// The first eight characters after the prefix. A shorter key is returned in full and an empty one
// stays empty.
std::string shortKey(std::string_view keyID) {
  std::string_view rest = keyID;
  if (rest.starts_with(kKeyPrefix)) rest.remove_prefix(kKeyPrefix.size());
  return std::string(rest.substr(0, 8));
}

// Removes the scheme if present and cuts at the first slash, question mark or hash; with none of
// them the whole rest is the host. A port or user part stays in the result, and docAddressOK
// relies on that to find it.
std::string docHost(std::string_view address) {
  std::string_view rest = address;
  if (rest.starts_with("https://")) rest.remove_prefix(8);
  return std::string(rest.substr(0, rest.find_first_of("/?#")));
}

// Accepts https addresses of at most 512 bytes. The scheme must be in lower case.
bool docAddressOK(std::string_view address) {
  if (address.size() < 8 || address.size() > 512 || !address.starts_with("https://")) {
    return false;
  }
  for (char ch : address) {
    // A plain char may be signed, so the byte is converted before the range test. Spaces, control
    // characters and all non-ASCII bytes fail, which means that international names must arrive in
    // encoded form.
    auto b = static_cast<unsigned char>(ch);
    if (b < 33 || b > 126) return false;
  }
  std::string host = docHost(address);
  // Refuses user parts, ports, bracketed IPv6 hosts and backslashes, and names without a dot.
  // These signs are refused in the host alone; a path may contain them.
  return !host.empty() && host.find_first_of("@:[]\\") == std::string::npos &&
         host.find('.') != std::string::npos;
}

// Replaces the first {name} in the text: "Remove {name}?" with the value "Radio" gives "Remove
// Radio?". Later occurrences stay, and a text without the mark comes back unchanged.
std::string put(std::string_view text, std::string_view name, std::string_view value) {
  std::string out(text);
  std::string mark = std::string("{").append(name).append("}");
  if (auto at = out.find(mark); at != std::string::npos) out.replace(at, mark.size(), value);
  return out;
}

// Replaces the date format when set; it gets the time but not the language. While empty,
// pluginDate uses defaultDate with the language of the strings.
std::function<std::string(std::chrono::system_clock::time_point)> PluginDateFormat;

std::string pluginDate(std::chrono::system_clock::time_point t, const strs& s) {
  if (PluginDateFormat) return PluginDateFormat(t);
  return defaultDate(t, s.lang);
}

}  // namespace sonavel::ui
