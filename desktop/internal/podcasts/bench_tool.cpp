// The measured side of the podcast benchmarks, run as a child process so
// that its time and peak memory compare with another program's:
//
//   sonavel_podcasts_benchtool fetch   <feed URL> <CA file> <database path>
//   sonavel_podcasts_benchtool updates <API origin> <CA file> <since>
//
// "fetch" fetches, parses and stores one feed into a fresh database the way
// opening a feed address does, and prints the show key; "updates" reads the
// directory's update signal and prints how many entries it held. Each exits
// 0, or prints the error and exits 1. Loopback destinations are allowed: the peers run on loopback.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/http/transport.h"
#include "podcasts/api/api.h"
#include "podcasts/feed/feed.h"
#include "podcasts/service.h"
#include "podcasts/store/store.h"
#include "streamio/destfilter/destfilter.h"

namespace {

using namespace sonavel;

int Fail(const base::Error& e) {
  std::fprintf(stderr, "%s\n", e.Text().c_str());
  return 1;
}

int Fetch(const std::string& url, const std::string& ca, const std::string& dbPath) {
  const base::Context ctx = base::Context::Background();
  auto db = podcasts::store::DB::Open(dbPath);
  if (!db) return Fail(db.error());
  podcasts::feed::Options o;
  o.Guard = [](const base::netaddr::Addr& a) {
    return !a.Unmap().IsLoopback() && streamio::destfilter::IsBlockedAddr(a);
  };
  o.TLSConfig.caFile = ca;
  o.Proxy = [](const base::url::URL&) -> base::Result<std::optional<base::url::URL>> {
    return std::optional<base::url::URL>();
  };
  auto svc =
      podcasts::Service::New({.Store = db->get(), .Fetcher = podcasts::feed::Fetcher::New(o)});
  auto show = svc->OpenFeedURL(ctx, url);
  if (!show) return Fail(show.error());
  // The rows stored are counted by the benchmark once this process is gone.
  std::printf("%s\n", show->ShowKey.c_str());
  svc->Close();
  base::Ignore((*db)->Close());
  return 0;
}

int Updates(const std::string& origin, const std::string& ca, int64_t since) {
  base::http::TransportOptions t;
  t.tls.caFile = ca;
  t.proxy = nullptr;
  auto client = podcasts::api::NewClient(origin, base::http::Transport::New(t), "");
  if (!client) return Fail(client.error());
  auto u = (*client)->Updates(base::Context::Background(), since);
  if (!u) return Fail(u.error());
  std::printf("%zu entries from %lld to %lld\n", u->Entries.size(), static_cast<long long>(u->From),
              static_cast<long long>(u->To));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "fetch") return Fetch(argv[2], argv[3], argv[4]);
  if (argc == 5 && std::string(argv[1]) == "updates") {
    return Updates(argv[2], argv[3], std::strtoll(argv[4], nullptr, 10));
  }
  std::fprintf(stderr,
               "usage: %s fetch <feed URL> <CA file> <database>\n"
               "       %s updates <API origin> <CA file> <since>\n",
               argv[0], argv[0]);
  return 2;
}
