// The problem-report and station-request mails of the panel's error sheet
// and options menu.
#include "buildinfo/buildinfo.h"
#include "shell/core/fault.h"
#include "shell/core/shell.h"
#include "shell/core/transfer.h"
#include "shell/reports/reportmail.h"
#include "ui/texts.h"

namespace sonavel::shell {

// Goes on only after a yes to the first question. It waits for each answer, so the three commands
// below run it in a task.
void Shell::runMail(const std::string& locale, const ReportMail& mail) {
  auto tr = [&](std::string_view en, std::string_view ru) { return ui::Translate(locale, en, ru); };
  auto ask = [this](const std::string& message, const std::string& detail, const std::string& yes,
                    const std::string& no) { return askUser(message, detail, yes, no); };
  const std::string support(buildinfo::kSupportAddress);
  if (!ask(tr("Send this report?", "Отправить этот отчёт?"), support + "\n\n" + mail.Body,
           tr("Open mail", "Открыть почту"), tr("Cancel", "Отмена"))) {
    return;
  }
  const std::string address = mail.MailTo();
  // The openMail hook, when set, takes the place of mailOpened. True from either ends the flow;
  // false leads to the offer to copy.
  if (openMail ? openMail(address) : mailOpened(address)) return;
  // No mail program took it (none is set, or it would not start): the
  // person can still send it from the mail they use.
  const std::string detail =
      ui::Translate(locale,
                    "Sonavel could not open a mail program. Copy the address and the text, "
                    "and send them from the mail you use.",
                    "Sonavel не смог открыть почтовую программу. Скопируйте адрес и текст "
                    "и отправьте их из своей почты.") +
      "\n\n" + support;
  if (!ask(ui::Translate(locale, "No mail program opened", "Почтовая программа не открылась"),
           detail, ui::Translate(locale, "Copy address and text", "Скопировать адрес и текст"),
           tr("Close", "Закрыть"))) {
    return;
  }
  // Address, subject and body, with an empty line between them. The subject is added here because
  // the first question showed only the address and the body.
  const std::string text = support + "\n\n" + mail.Subject + "\n\n" + mail.Body;
  if (base::Error err = putText(text)) fault("openmail", "internal", err);
}

// The confirmMail hook, when set, answers in place of the native box.
bool Shell::askUser(const std::string& message, const std::string& detail, const std::string& yes,
                    const std::string& no) {
  if (confirmMail) return confirmMail(message, detail, yes, no);
  nativePrompter p([this]() -> std::shared_ptr<framework::dialogs::Dialogs> {
    // u holds the UI while its dialogs are read; with no UI the prompter gets a null pointer.
    auto u = ui();
    return u ? u->dialogs : nullptr;
  });
  return p.Confirm(message, detail, yes, no);
}

// Returns only after the person answers. A yes copies the bare url, without the explanation shown
// above it.
void Shell::offerAddress(const std::string& locale, const std::string& url) {
  auto tr = [&](std::string_view en, std::string_view ru) { return ui::Translate(locale, en, ru); };
  const std::string detail = tr("Sonavel could not open a web browser. Copy the address and open "
                                "it in the browser you use.",
                                "Sonavel не смог открыть браузер. Скопируйте адрес и откройте его "
                                "в своём браузере.") +
                             "\n\n" + url;
  if (!askUser(tr("The link did not open", "Ссылка не открылась"), detail,
               tr("Copy address", "Скопировать адрес"), tr("Close", "Закрыть"))) {
    return;
  }
  if (base::Error err = putText(url)) fault("openlink", "internal", err);
}

// The mail is built before the task starts, so it keeps the locale and station name of the moment
// of the call, and the task works on its own copies.
void Shell::ReportProblem(const std::string& stationID, const std::string& code) {
  // The fallback for an ID the model does not list: buildReport then gets the ID as the name too.
  std::string name = stationID;
  app::Model m = Model();
  for (const catalog::Station& st : m.Stations) {
    if (st.ID == stationID) {
      name = st.Name;
      break;
    }
  }
  const std::string locale = localeTag();
  ReportMail mail = buildReport(locale, Version, "linux", name, stationID, code);
  tasks_.Start("shell.reportProblem", [this, locale, mail] { runMail(locale, mail); });
}

// The text is not checked here: an empty one still leads to the question in runMail.
void Shell::RequestStation(const std::string& text) {
  const std::string locale = localeTag();
  ReportMail mail = buildRequest(locale, Version, "linux", text);
  tasks_.Start("shell.requestStation", [this, locale, mail] { runMail(locale, mail); });
}

void Shell::ReportAppProblem() {
  const std::string locale = localeTag();
  ReportMail mail = buildAppReport(locale, Version, "linux");
  tasks_.Start("shell.reportAppProblem", [this, locale, mail] { runMail(locale, mail); });
}

}  // namespace sonavel::shell
