/*
 * Builds the Community tab lazily and uses its data for the remaster log and a background profile
 * sync. buildCommunityTab creates an empty container and sets getCommunityData, which first builds
 * the panel through ensureCommunityPanel and then reads panelData_. logCommunityParticipation
 * writes one status line when a remaster starts. After a successful remaster, startCommunitySync
 * sends the profile on a background task and posts the resulting log line through completions_.
 */
#include <QVBoxLayout>
#include <QWidget>
#include <string>

#include "internal/community/client.hpp"
#include "internal/community/model.hpp"
#include "internal/ui/app.hpp"
#include "internal/ui/background.hpp"
#include "internal/ui/log_view.hpp"
#include "internal/ui/tab_community.hpp"

namespace velmoras::ui {

QWidget* App::buildCommunityTab() {
  auto* padded = new QWidget;
  communityBox_ = new QVBoxLayout(padded);
  getCommunityData = [this] {
    ensureCommunityPanel();
    return panelData_();
  };
  return padded;
}

void App::ensureCommunityPanel() {
  // Nothing happens before the tab exists or once panelData_ is set, so repeated calls build a
  // single panel.
  if (communityBox_ == nullptr || panelData_) return;
  auto [panel, current] = buildCommunityPanel(win);
  panelData_ = std::move(current);
  communityBox_->addWidget(panel);
}

void App::logCommunityParticipation() {
  if (!getCommunityData) return;
  const community::CommunityData comm = getCommunityData();
  if (!comm.Enabled) {
    logView->Append("[community] Community participation: disabled\n\n");
    return;
  }
  // An author ID longer than 16 characters is cut to its first 16 characters followed by "...".
  const std::string id = comm.AuthorID.size() > 16 ? comm.AuthorID.substr(0, 16) + "..." : comm.AuthorID;
  if (comm.Email.empty()) {
    logView->Append("[community] Community participation active (author_id: " + id + ")\n\n");
  } else {
    logView->Append("[community] Community participation active (" + comm.Email + ", author_id: " + id + ")\n\n");
  }
}

void App::startCommunitySync() {
  if (!getCommunityData) return;
  const community::CommunityData comm = getCommunityData();
  if (!comm.Enabled) return;
  // Outside the busy rule and never waited for: it may outlive the window,
  // so its line reaches the log only while the window is there.
  GuiPoster post(completions_);
  auto warning = [](const std::string& why) {
    return "[community] Warning: failed to sync machine to community server: " + why + "\n";
  };
  auto work = [this, post, comm, warning] {
    auto synced = community::SyncCommunityProfile(comm);
    std::string line = synced ? "[community] Machine status confirmed on " + community::Endpoint() + "\n"
                              : warning(synced.error().Message());
    post([this, line = std::move(line)] { logView->Append(line); });
  };
  // When no task can be started, the warning is written at once, on the GUI thread.
  if (!startBackgroundTask(std::move(work))) logView->Append(warning("cannot start the request"));
}

}  // namespace velmoras::ui
