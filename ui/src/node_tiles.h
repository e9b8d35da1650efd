#pragma once

// How a fingertip node's tile shows the state the upgrade service reports
// for it: a chip and a version line.

#include <zeq/fingertip_upgrade_service.h>

#include <QList>

#include <array>

class QLabel;

namespace zeq {

struct NodeTileLabels {
    QLabel* chip = nullptr;
    QLabel* version = nullptr;
};

// Tile i takes entry i for the entries there are, up to the six tiles;
// tiles without an entry keep what they show.
void drawNodeTiles(const std::array<NodeTileLabels, 6>& tiles,
                   const QList<FingertipUpgradeService::TargetStatus>& states);

}  // namespace zeq
