// The focus tree of a tab: named panes and fields that Down, Enter, the arrows
// and Esc walk (the router is in keys.h).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace korvel::tui {

enum class Direction { kLeft, kRight, kUp, kDown };

// A leaf has no children; a container may have none as well.
struct FocusNode {
  const char* id = "";
  unsigned row = 0;  // siblings with the same row form a horizontal band
  bool enterable = false;
  bool container = false;
  std::vector<FocusNode> children;

  static FocusNode leaf(const char* id, unsigned row, bool enterable) {
    return {id, row, enterable, false, {}};
  }
  static FocusNode group(const char* id, unsigned row, bool enterable,
                         std::vector<FocusNode> children = {}) {
    return {id, row, enterable, true, std::move(children)};
  }
};

using FocusPath = std::vector<std::string>;

struct FocusLocation {
  const std::vector<FocusNode>* siblings;
  std::size_t index;
  const FocusNode& node() const { return (*siblings)[index]; }
};

// Walks `tree` along all but the last id (each must name a node of the level
// reached; a leaf ends the walk with an empty level), then finds the last id in
// the level reached. None for an empty path or an unknown id.
std::optional<FocusLocation> locate_focus(const std::vector<FocusNode>& tree,
                                          const FocusPath& path);

// The sibling the arrow key moves to: Left/Right within the same row without
// wrapping, Up/Down to the first sibling of the next lower/higher row value.
std::optional<std::string> move_focus(const std::vector<FocusNode>& siblings, std::size_t index,
                                      Direction d);

// Cuts `path` back to its longest start that can be walked from the top of
// `tree`. An empty path is always valid.
void repair_focus_path(const std::vector<FocusNode>& tree, FocusPath& path);

}  // namespace korvel::tui
