/*
 * Turns result codes and error values into sentences, using constant tables that pair a key with
 * an English and a Russian text. Codes run through one linear search, pick, while errors run
 * through a loop of their own that compares identity instead of text. The public functions add
 * little more than the choice of a table and a fallback, so a new code needs a new row and no new
 * logic. Nothing is stored between calls.
 */
#include "ui/settings_lan_strings.h"

#include <span>

#include "app/lan.h"

namespace sonavel::ui {
namespace {

// The code is a view of a string literal, which lives as long as the program, so a row owns no
// copy of it.
struct codeRow {
  std::string_view code;
  i18n text;
};

// The result is a new string, so the fallback that callers build in the call may end with that
// call.
std::string pick(const strs& s, std::span<const codeRow> rows, std::string_view code,
                 const i18n& fallback) {
  // The first equal row wins, so a code listed twice would show its earlier text. Length counts
  // too: "tls\n" does not match "tls" and ends at the fallback.
  for (const codeRow& r : rows)
    if (r.code == code) return std::string(r.text.in(s));
  return std::string(fallback.in(s));
}

// "certificate" and "pin-mismatch" stay apart because the user must act differently: check a
// fingerprint that is not trusted so far, or stop at one that differs from the trusted one.
const codeRow kConnect[] = {
    {"no-server", {"No server was found on the network.", "Сервер в сети не найден."}},
    {"no-address", {"Enter a server address first.", "Сначала введите адрес сервера."}},
    {"certificate",
     {"The certificate is not trusted yet. Check the fingerprint.",
      "Сертификату ещё не доверяют. Проверьте отпечаток."}},
    {"unreachable", {"The server did not answer.", "Сервер не отвечает."}},
    {"pin-mismatch",
     {"The certificate differs from the trusted one. Continue only if the administrator "
      "changed it.",
      "Сертификат отличается от доверенного. Продолжайте, только если его сменил "
      "администратор."}},
    {"unauthorized",
     {"The server needs an access token, or the token is wrong.",
      "Серверу нужен токен доступа, или токен неверный."}},
    {"offline-block",
     {"Offline mode blocks this address.", "Автономный режим блокирует этот адрес."}},
    {"invalid-address", {"The address is not valid.", "Адрес недействителен."}},
    {"host-not-allowed",
     {"The server does not accept this host name. Use the IP address, or ask the "
      "administrator to add the name to the allowed host names.",
      "Сервер не принимает это имя хоста. Используйте IP-адрес или попросите администратора "
      "добавить имя в разрешённые имена хостов."}},
    {"http-not-allowed",
     {"The address uses plain HTTP. Turn on “Allow plain HTTP” first.",
      "Адрес использует обычный HTTP. Сначала включите «Разрешить обычный HTTP»."}},
};

const codeRow kIndex[] = {
    {"empty", {"Index empty", "Индекс пуст"}},
    {"error", {"Index error", "Ошибка индекса"}},
    {"ready", {"Index ready", "Индекс готов"}},
    {"rebuilding", {"Index rebuilding", "Индекс обновляется"}},
};

// The codes "tls", "config" and "secret-store" stand in kSave too, with other words: here a start
// failed, there a change was refused. The "index" row is the one that does not speak of a failed
// start, as the last good index stays in use.
const codeRow kStatus[] = {
    {"tls",
     {"The server did not start: the certificate or the key did not load.",
      "Сервер не запустился: не загрузился сертификат или ключ."}},
    {"index",
     {"The MPD database cannot be read. The last good index stays in use.",
      "База данных MPD не читается. Остаётся последний рабочий индекс."}},
    {"config",
     {"The server did not start: the configuration is not valid.",
      "Сервер не запустился: настройки недействительны."}},
    {"listen",
     {"The server did not start: the address is busy or not allowed.",
      "Сервер не запустился: адрес занят или недоступен."}},
    {"wide-folder",
     {"The server did not start: a music folder or an extra allowed folder is too wide. Change "
      "it in the Library tab.",
      "Сервер не запустился: музыкальная или дополнительная разрешённая папка слишком "
      "широкая. Измените её на вкладке «Библиотека»."}},
    {"secret-store",
     {"The server did not start: the system secret store is not available.",
      "Сервер не запустился: системное хранилище секретов недоступно."}},
};

const codeRow kSave[] = {
    {"tls", {"The certificate or the key did not load.", "Не загрузился сертификат или ключ."}},
    {"config",
     {"The server refused the settings. Check the paths and the channels.",
      "Сервер отклонил настройки. Проверьте пути и каналы."}},
    {"secret-store",
     {"The system secret store is not available. Nothing was saved.",
      "Системное хранилище секретов недоступно. Ничего не сохранено."}},
};

const codeRow kMPD[] = {
    {"invalid", {"The file is not a valid mpd.conf.", "Файл не является корректным mpd.conf."}},
    {"not-found", {"The file was not found.", "Файл не найден."}},
    {"unsupported",
     {"The file uses a setting that Sonavel does not support.",
      "Файл использует настройку, которую Sonavel не поддерживает."}},
};

// Holds the address of the app layer's error object, as base::Is compares identity. Taking an
// address reads nothing, so filling the table does not depend on when other files initialise their
// globals.
struct errRow {
  const base::ErrorId* id;
  i18n text;
};

// Order matters for an error that wraps two of these: the loop in lanErrorText takes the first row
// that matches.
const errRow kErrors[] = {
    {&app::ErrLANSettingLocked,
     {"Your administrator set this value. You cannot change it.",
      "Это значение задал администратор. Изменить его нельзя."}},
    {&app::ErrLANValueNotValid, {"The value is not valid.", "Значение недопустимо."}},
    {&app::ErrSecretStoreUnavailable,
     {"The system secret store is not available. Nothing was saved.",
      "Системное хранилище секретов недоступно. Ничего не сохранено."}},
    {&app::ErrNoFingerprintToAccept,
     {"No certificate waits for trust. Test the connection again.",
      "Нет сертификата, который ждёт доверия. Проверьте соединение ещё раз."}},
    {&app::ErrLANServerUnavailable,
     {"Server mode is not available in this build.", "Режим сервера недоступен в этой сборке."}},
    {&app::ErrFileNotWritten,
     {"The file was not written. Check the folder and try again.",
      "Файл не записан. Проверьте папку и повторите."}},
    {&app::ErrConnectionFileNotValid,
     {"This is not a valid Sonavel connection file. Nothing changed.",
      "Это не файл подключения Sonavel или он повреждён. Ничего не изменено."}},
    {&app::ErrLANPolicyLocksServer,
     {"Your administrator set the server. Sonavel did not import the file.",
      "Сервер задал администратор. Sonavel не импортировал файл."}},
    {&app::ErrLANPolicyLocksToken,
     {"Your administrator set the access token. Sonavel did not import the file of another "
      "server.",
      "Токен доступа задал администратор. Sonavel не импортировал файл другого сервера."}},
    {&app::ErrNoFingerprintForFile,
     {"Trust the server certificate first. The file needs its fingerprint.",
      "Сначала доверьтесь сертификату сервера. Файлу нужен его отпечаток."}},
    {&app::ErrNoAccessTokenToExport, {"No access token is saved.", "Токен доступа не сохранён."}},
};

}  // namespace

std::string lanConnectErrorText(const strs& s, std::string_view code) {
  return pick(s, kConnect, code,
              {"The connection test failed.", "Проверка соединения не удалась."});
}

// An empty err fails the test before base::Is and so ends at "The change failed.", which means a
// caller must check for success first. An error with no row, such as app::ErrFingerprintChanged,
// ends there too.
std::string lanErrorText(const strs& s, const base::Error& err) {
  for (const errRow& r : kErrors)
    if (err && base::Is(err, *r.id)) return std::string(r.text.in(s));
  return std::string(i18n{"The change failed.", "Не удалось применить изменение."}.in(s));
}

// The keys here are states and not failures, so the fallback says that the state is unknown.
std::string lanIndexText(const strs& s, std::string_view state) {
  return pick(s, kIndex, state, {"Index state unknown", "Состояние индекса неизвестно"});
}

// A code without a row, such as "start", gets the general sentence with no reason in it.
std::string lanServerStatusError(const strs& s, std::string_view code) {
  return pick(s, kStatus, code, {"The server did not start.", "Сервер не запустился."});
}

std::string lanSaveErrorText(const strs& s, std::string_view code) {
  return pick(s, kSave, code, {"The change was not saved.", "Изменение не сохранено."});
}

std::string lanMPDErrorText(const strs& s, std::string_view code) {
  return pick(s, kMPD, code, {"The file could not be read.", "Файл не удалось прочитать."});
}

}  // namespace sonavel::ui
