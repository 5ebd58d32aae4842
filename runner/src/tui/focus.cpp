/*
 * Resolves and moves the keyboard focus in a tree of nodes, where a path lists ids from the top
 * level down. locate_focus turns a path into a sibling list and an index, which is the form
 * move_focus takes to pick a neighbour's id. repair_focus_path shortens a path that no longer fits
 * the tree. Nothing is stored between calls, and a FocusLocation points into the caller's tree, so
 * it must not outlive that tree or a change to it.
 */
#include "tui/focus.h"

#include <algorithm>
#include <set>

namespace korvel::tui {
namespace {

// Ids need to be unique only among siblings; with duplicates the first one wins.
const FocusNode* find_in_level(const std::vector<FocusNode>& level, const std::string& id) {
  for (const FocusNode& n : level) {
    if (id == n.id) return &n;
  }
  return nullptr;
}

bool path_walks(const std::vector<FocusNode>& tree, const FocusPath& path) {
  const std::vector<FocusNode>* level = &tree;
  for (const std::string& id : path) {
    const FocusNode* n = find_in_level(*level, id);
    if (n == nullptr) return false;
    level = &n->children;
  }
  return true;
}

}  // namespace

std::optional<FocusLocation> locate_focus(const std::vector<FocusNode>& tree,
                                          const FocusPath& path) {
  if (path.empty()) return std::nullopt;
  static const std::vector<FocusNode> kEmpty;
  const std::vector<FocusNode>* level = &tree;
  for (std::size_t i = 0; i + 1 < path.size(); ++i) {
    const FocusNode* n = find_in_level(*level, path[i]);
    if (n == nullptr) return std::nullopt;
    // Children of a node not marked as a container are ignored, so a path leading past a leaf
    // finds nothing.
    level = n->container ? &n->children : &kEmpty;
  }
  for (std::size_t i = 0; i < level->size(); ++i) {
    if (path.back() == (*level)[i].id) return FocusLocation{level, i};
  }
  return std::nullopt;
}

// The index must be valid for siblings, as it is used unchecked.
std::optional<std::string> move_focus(const std::vector<FocusNode>& siblings, std::size_t index,
                                      Direction d) {
  const unsigned row = siblings[index].row;
  if (d == Direction::kLeft) {
    // Testing before the decrement lets the unsigned index visit 0 and stop without wrapping.
    for (std::size_t i = index; i-- > 0;) {
      if (siblings[i].row == row) return siblings[i].id;
    }
    return std::nullopt;
  }
  if (d == Direction::kRight) {
    for (std::size_t i = index + 1; i < siblings.size(); ++i) {
      if (siblings[i].row == row) return siblings[i].id;
    }
    return std::nullopt;
  }
  // The set sorts the row values and drops repeats, so gaps are fine: with rows 0, 2 and 5, Down
  // from 2 goes to 5 and Up goes to 0.
  std::set<unsigned> rows;
  for (const FocusNode& n : siblings) rows.insert(n.row);
  auto it = rows.find(row);
  std::optional<unsigned> target;
  if (d == Direction::kUp && it != rows.begin()) target = *std::prev(it);
  if (d == Direction::kDown && std::next(it) != rows.end()) target = *std::next(it);
  if (!target) return std::nullopt;
  for (const FocusNode& n : siblings) {
    if (n.row == *target) return n.id;
  }
  return std::nullopt;
}

// If "b" is gone, {"a", "b", "c"} is cut to {"a"}.
void repair_focus_path(const std::vector<FocusNode>& tree, FocusPath& path) {
  while (!path.empty() && !path_walks(tree, path)) path.pop_back();
}

}  // namespace korvel::tui
