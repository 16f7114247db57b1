#pragma once

#include <QString>
#include <chrono>
#include <functional>
#include <utility>

#include "internal/community/model.hpp"

class QWidget;

namespace velmoras::ui {

// The avatar's size on screen and as asked of the avatar service.
inline constexpr int avatarPixelSize = 96;
// From the last edit of the e-mail field to the avatar fetch.
inline constexpr std::chrono::milliseconds avatarDebounceDelay{350};

// The community record as the panel shows it at the moment of the call,
// unsaved edits included. GUI thread only.
using CommunityDataFunc = std::function<community::CommunityData()>;

// The Community tab's content: connects this machine to the community server
// and removes it again. `w` owns the panel's dialogs; `onUpdate`, when given,
// receives the record sent by each successful connect or removal. Requests run
// on threads of their own; the panel lives as long as `w`.
std::pair<QWidget*, CommunityDataFunc> buildCommunityPanel(
    QWidget* w, std::function<void(const community::CommunityData&)> onUpdate = {});

// Presents a newly generated community token once: copies it to the clipboard
// at once and offers to copy it again, alone or with its explanation. Returns
// at once; does nothing without a parent.
void showGeneratedTokenDialog(QWidget* parent, const QString& token);

}  // namespace velmoras::ui
