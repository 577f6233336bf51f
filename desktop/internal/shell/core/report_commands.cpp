// The problem-report and station-request mails of the panel's error sheet
// and options menu.
#include "buildinfo/buildinfo.h"
#include "shell/core/shell.h"
#include "shell/core/transfer.h"
#include "shell/reports/reportmail.h"
#include "ui/texts.h"

namespace sonavel::shell {

void Shell::runMail(const std::string& locale, const ReportMail& mail) {
  auto tr = [&](std::string_view en, std::string_view ru) { return ui::Translate(locale, en, ru); };
  const std::string message = tr("Send this report?", "Отправить этот отчёт?");
  const std::string detail = std::string(buildinfo::kSupportAddress) + "\n\n" + mail.Body;
  const std::string yes = tr("Open mail", "Открыть почту"), no = tr("Cancel", "Отмена");
  bool ok = false;
  if (confirmMail) {
    ok = confirmMail(message, detail, yes, no);
  } else {
    nativePrompter p([this]() -> std::shared_ptr<framework::dialogs::Dialogs> {
      auto u = ui();
      return u ? u->dialogs : nullptr;
    });
    ok = p.Confirm(message, detail, yes, no);
  }
  if (!ok) return;
  const std::string address = mail.MailTo();
  if (openMail) return openMail(address);
  openMailTo(address);
}

void Shell::ReportProblem(const std::string& stationID, const std::string& code) {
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
