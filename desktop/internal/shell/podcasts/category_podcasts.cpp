// The category page's podcast side over the podcasts bridge: the directory's
// category listing through the service, the hits resolved as the search's.
#include "shell/podcasts/categories.h"
#include "shell/podcasts/podbridge.h"

namespace sonavel::shell {

namespace {

class bridgePodcasts final : public categoryPodcasts {
 public:
  explicit bridgePodcasts(std::shared_ptr<podBridge> b) : b_(std::move(b)) {}

  bool hideExplicit() override { return b_->hideExplicit && b_->hideExplicit(); }

  base::Result<podcasts::api::BrowsePage> Browse(const base::Context& ctx,
                                                 const podcasts::api::BrowseQuery& q) override {
    SONAVEL_ASSIGN_OR_RETURN(
        auto got, b_->service().Browse(ctx, q.Category, q.Lang, q.Clean, q.Limit, q.Cursor));
    return podcasts::api::BrowsePage{.Shows = std::move(got.Shows), .Next = std::move(got.Next)};
  }

  base::Result<std::vector<PodShow>> resolveHits(
      const base::Context& ctx, const std::vector<podcasts::api::Show>& shows) override {
    return b_->resolveHits(ctx, shows);
  }

 private:
  const std::shared_ptr<podBridge> b_;
};

}  // namespace

std::shared_ptr<categoryPodcasts> categoryPodcastsOf(std::shared_ptr<podBridge> b) {
  if (!b) return nullptr;
  return std::make_shared<bridgePodcasts>(std::move(b));
}

}  // namespace sonavel::shell
