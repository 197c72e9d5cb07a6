/*
 * Keeps a directed graph of named nodes in a vector, with a Python dict of attributes on each
 * node. An edge is a pair of slot numbers, one in the producer's succ and one in the consumer's
 * pred, and index_ leads from a name to its slot. Removing a node unlinks it and leaves a dead
 * slot behind, so other slot numbers stay good until maybe_compact closes the gaps and renumbers.
 * Code that walks nodes_ therefore skips dead slots, and no slot number may be kept across a
 * compaction. Orders and cycle reports are worked out from these lists on request.
 */
#include "kestrava/opgraph.hpp"

#include <algorithm>
#include <deque>

#include "kestrava/pyhelpers.hpp"

namespace kestrava {

namespace {

void erase_one(std::vector<int64_t> &v, int64_t x) {
  auto it = std::find(v.begin(), v.end(), x);
  if (it != v.end()) v.erase(it);
}

}  // namespace

// Gives -1 for a name the index lacks, a removed node's included; test the sign before using the
// result as a slot.
int64_t OpGraph::index_of(std::string_view name) const {
  const auto *entry = index_.find(std::string(name));
  return entry == nullptr ? -1 : entry->second;
}

int64_t OpGraph::require(std::string_view name) const {
  int64_t i = index_of(name);
  if (i < 0) raise_key_error(name);
  return i;
}

bool OpGraph::has_node(std::string_view name) const { return index_of(name) >= 0; }

// The name must be absent: for a duplicate, try_emplace would keep the old slot and the new one
// could not be found by name. Growing nodes_ can move it, so references into it do not outlive
// this call.
int64_t OpGraph::append_node(const std::string &name) {
  Node n;
  n.name = name;
  n.pyname = to_pystr(name);
  nodes_.push_back(std::move(n));
  int64_t idx = static_cast<int64_t>(nodes_.size()) - 1;
  index_.try_emplace(name, idx);
  ++alive_;
  ++version_;
  return idx;
}

py::dict OpGraph::add_node(const std::string &name) {
  int64_t i = index_of(name);
  // Presence alone is no clash, only the added mark is: append_node, through which add_edge makes
  // missing endpoints, does not set it.
  if (i >= 0 && nodes_[i].added)
    raise_value_error("node " + quoted_name(name) + " cannot be added: the graph already holds a node of that name");
  if (i < 0) i = append_node(name);
  nodes_[i].added = true;
  return nodes_[i].attrs;
}

py::dict OpGraph::add_node(const std::string &name, const py::dict &attrs) {
  py::dict rec = add_node(name);
  // rec refers to the node's own dict, so these writes land in the graph.
  for (auto item : attrs) rec[item.first] = item.second;
  return rec;
}

py::dict OpGraph::merge_node(const std::string &name) {
  int64_t i = index_of(name);
  if (i < 0) i = append_node(name);
  nodes_[i].added = true;
  return nodes_[i].attrs;
}

py::dict OpGraph::merge_node(const std::string &name, const py::dict &attrs) {
  py::dict rec = merge_node(name);
  for (auto item : attrs) rec[item.first] = item.second;
  return rec;
}

// The name is only held, not added: no node exists until the caller makes one.
std::string OpGraph::fresh_name(const std::string &base) {
  return names_.fresh(base, [this](const std::string &n) { return index_of(n) >= 0; });
}

py::dict OpGraph::record(std::string_view name) const { return nodes_[require(name)].attrs; }

// The handle owns no reference and is null for an unknown name; it is good only while something
// else keeps the dict.
py::handle OpGraph::find_record(std::string_view name) const {
  int64_t i = index_of(name);
  return i < 0 ? py::handle() : py::handle(nodes_[i].attrs);
}

void OpGraph::kill(int64_t idx) {
  Node &n = nodes_[idx];
  for (int64_t s : n.succ) erase_one(nodes_[s].pred, idx);
  for (int64_t p : n.pred) erase_one(nodes_[p].succ, idx);
  // A self-edge is counted once: the first loop has already taken idx out of n.pred, leaving it
  // only in n.succ.
  edges_ -= n.succ.size() + n.pred.size();
  n.succ.clear();
  n.pred.clear();
  n.alive = false;
  // Replaced, not cleared: relabel has handed the same dict to the new node, and callers may hold
  // it too.
  n.attrs = py::dict();
  index_.erase(n.name);
  --alive_;
  ++version_;
}

void OpGraph::maybe_compact() {
  size_t dead = nodes_.size() - alive_;
  // Compacting costs a pass over the whole graph, so it waits for 1024 dead slots that are also at
  // least as many as the live ones: 2000 dead beside 3000 alive stay, 3000 beside 3000 go.
  if (dead < 1024 || dead < alive_) return;
  std::vector<int64_t> remap(nodes_.size(), -1);
  std::vector<Node> kept;
  kept.reserve(alive_);
  for (size_t i = 0; i < nodes_.size(); ++i) {
    if (!nodes_[i].alive) continue;
    remap[i] = static_cast<int64_t>(kept.size());
    kept.push_back(std::move(nodes_[i]));
  }
  for (auto &n : kept) {
    // Relies on live nodes listing live slots alone, since a dead one maps to -1.
    for (auto &s : n.succ) s = remap[s];
    for (auto &p : n.pred) p = remap[p];
  }
  nodes_ = std::move(kept);
  index_.clear();
  for (size_t i = 0; i < nodes_.size(); ++i) index_.try_emplace(nodes_[i].name, static_cast<int64_t>(i));
  ++version_;
}

void OpGraph::remove_node(std::string_view name) {
  int64_t i = index_of(name);
  if (i < 0) raise_key_error("The node " + std::string(name) + " is not in the graph.");
  kill(i);
  maybe_compact();
}

void OpGraph::remove_nodes_from(const std::vector<std::string> &names) {
  for (const auto &n : names) {
    let_signals_in();  // (each node's record let go whole: the graph stays whole if a handler raises)
    int64_t i = index_of(n);
    // A name that is absent or listed twice is passed over, where remove_node would raise.
    if (i >= 0) kill(i);
  }
  maybe_compact();
}

void OpGraph::let_go() {
  // (the graph is empty from the first step: a handler that raises leaves
  // no half of it, and what is not freed yet goes as the error passes)
  std::vector<Node> nodes = std::move(nodes_);
  auto index = std::move(index_);
  NameRule names = std::move(names_);
  // Being moved from does not promise emptiness for every type, so each member is cleared as well.
  nodes_.clear();
  index_.clear();
  names_.clear();
  alive_ = edges_ = 0;
  ++version_;
  let_go_of(nodes);
  let_go_of(index);
  let_go_of(names);
}

std::vector<std::string> OpGraph::node_names() const {
  std::vector<std::string> out;
  out.reserve(alive_);
  for (const auto &n : nodes_)
    if (n.alive) out.push_back(n.name);
  return out;
}

void OpGraph::add_edge(const std::string &producer, const std::string &consumer) {
  int64_t p = index_of(producer);
  if (p < 0) p = append_node(producer);
  int64_t c = index_of(consumer);
  if (c < 0) c = append_node(consumer);
  // Taken only after both appends, either of which could have moved nodes_ and left the reference
  // dangling.
  auto &succ = nodes_[p].succ;
  if (std::find(succ.begin(), succ.end(), c) != succ.end()) return;
  succ.push_back(c);
  nodes_[c].pred.push_back(p);
  ++edges_;
}

bool OpGraph::has_edge(std::string_view producer, std::string_view consumer) const {
  int64_t p = index_of(producer), c = index_of(consumer);
  if (p < 0 || c < 0) return false;
  const auto &succ = nodes_[p].succ;
  return std::find(succ.begin(), succ.end(), c) != succ.end();
}

void OpGraph::remove_edge(std::string_view producer, std::string_view consumer) {
  // Once this passes, both names are known and the slots below cannot be -1.
  if (!has_edge(producer, consumer))
    raise_key_error("The edge " + std::string(producer) + "-" + std::string(consumer) + " is not in the graph.");
  int64_t p = index_of(producer), c = index_of(consumer);
  erase_one(nodes_[p].succ, c);
  erase_one(nodes_[c].pred, p);
  --edges_;
}

std::vector<std::string> OpGraph::successors(std::string_view name) const {
  const Node &n = nodes_[require(name)];
  std::vector<std::string> out;
  out.reserve(n.succ.size());
  for (int64_t s : n.succ) out.push_back(nodes_[s].name);
  return out;
}

std::vector<std::string> OpGraph::predecessors(std::string_view name) const {
  const Node &n = nodes_[require(name)];
  std::vector<std::string> out;
  out.reserve(n.pred.size());
  for (int64_t p : n.pred) out.push_back(nodes_[p].name);
  return out;
}

size_t OpGraph::in_degree(std::string_view name) const { return nodes_[require(name)].pred.size(); }
size_t OpGraph::out_degree(std::string_view name) const { return nodes_[require(name)].succ.size(); }

std::vector<std::pair<std::string, std::string>> OpGraph::edges() const {
  std::vector<std::pair<std::string, std::string>> out;
  out.reserve(edges_);
  for (const auto &n : nodes_) {
    if (!n.alive) continue;
    for (int64_t s : n.succ) out.emplace_back(n.name, nodes_[s].name);
  }
  return out;
}

void OpGraph::relabel(const std::vector<std::pair<std::string, std::string>> &pairs) {
  // Pairs apply in turn, so their order matters: with nodes a and b, (b, c) then (a, b) works, but
  // (a, b) first raises because b still exists.
  for (const auto &[old_name, new_name] : pairs) {
    if (old_name == new_name) {
      require(old_name);
      continue;
    }
    int64_t o = index_of(old_name);
    if (o < 0) raise_key_error("The node " + cut_name(old_name) + " is not in the graph.");
    if (index_of(new_name) >= 0)
      raise_value_error("cannot rename " + old_name + " to " + new_name + ": a node of that name exists");
    int64_t n = append_node(new_name);  // may reallocate nodes_: index again below
    nodes_[n].attrs = nodes_[o].attrs;
    nodes_[n].added = nodes_[o].added;
    // Copies, because kill clears both lists; it also takes these edges off edges_, and the loops
    // below count them again.
    std::vector<int64_t> succ = nodes_[o].succ, pred = nodes_[o].pred;
    kill(o);
    for (int64_t s : succ) {
      nodes_[n].succ.push_back(s);
      nodes_[s].pred.push_back(n);
      ++edges_;
    }
    for (int64_t p : pred) {
      nodes_[p].succ.push_back(n);
      nodes_[n].pred.push_back(p);
      ++edges_;
    }
  }
  // Left to the end, as compacting inside the loop would renumber the slots in use.
  maybe_compact();
}

// Kahn's walk: a node is given once its count of unread predecessors falls to 0. For a->b, a->c,
// b->d, c->d, d starts at 2 and comes last. Nodes on a cycle or downstream of one never reach 0
// and are left out, which complete reports.
std::vector<std::string> OpGraph::topological_order(bool *complete) const {
  std::vector<size_t> indeg(nodes_.size(), 0);
  std::deque<int64_t> ready;
  for (size_t i = 0; i < nodes_.size(); ++i) {
    if (!nodes_[i].alive) continue;
    indeg[i] = nodes_[i].pred.size();
    if (indeg[i] == 0) ready.push_back(static_cast<int64_t>(i));
  }
  std::vector<std::string> out;
  out.reserve(alive_);
  while (!ready.empty()) {
    let_signals_in();
    int64_t i = ready.front();
    ready.pop_front();
    out.push_back(nodes_[i].name);
    for (int64_t s : nodes_[i].succ)
      if (--indeg[s] == 0) ready.push_back(s);
  }
  if (complete) *complete = out.size() == alive_;
  return out;
}

std::vector<std::string> OpGraph::topological_sort() const {
  bool complete = true;
  auto order = topological_order(&complete);
  if (!complete) raise_value_error(cycle_message());
  return order;
}

std::string OpGraph::cycle_message() const {
  // What Kahn's walk gives is marked; every node it leaves keeps a
  // predecessor that is left too, so walking those back comes round.
  std::vector<char> given(nodes_.size(), 0);
  for (const auto &name : topological_order(nullptr)) given[index_of(name)] = 1;
  int64_t cur = -1;
  for (size_t i = 0; i < nodes_.size() && cur < 0; ++i)
    if (nodes_[i].alive && !given[i]) cur = static_cast<int64_t>(i);
  std::string text = "graph contains a cycle";
  if (cur < 0) return text;
  // seen_at holds each node's position in path, so the first repeat tells where the cycle begins
  // and any lead-in before it is dropped.
  std::vector<int64_t> seen_at(nodes_.size(), -1), path;
  while (seen_at[cur] < 0) {
    seen_at[cur] = static_cast<int64_t>(path.size());
    path.push_back(cur);
    int64_t next = -1;
    for (int64_t p : nodes_[cur].pred)
      if (!given[p]) {
        next = p;
        break;
      }
    if (next < 0) return text;
    cur = next;
  }
  // path[seen_at[cur]..] runs against the edges: turn it round, starting
  // from its earliest node.
  std::vector<int64_t> cycle(path.rbegin(), path.rend() - seen_at[cur]);
  std::rotate(cycle.begin(), std::min_element(cycle.begin(), cycle.end()), cycle.end());
  text += ":";
  // A cycle of 10 shows 8 names, an ellipsis, then the first name again to close it.
  const size_t shown = std::min<size_t>(cycle.size(), 8);
  for (size_t k = 0; k < shown; ++k) text += " '" + nodes_[cycle[k]].name + "' ->";
  if (shown < cycle.size()) text += " ... ->";
  text += " '" + nodes_[cycle.front()].name + "'";
  return text;
}

bool OpGraph::has_path(std::string_view source, std::string_view target) const {
  int64_t s = require(source), t = require(target);
  // A node reaches itself even without an edge.
  if (s == t) return true;
  std::vector<char> seen(nodes_.size(), 0);
  std::vector<int64_t> stack{s};
  seen[s] = 1;
  while (!stack.empty()) {
    int64_t i = stack.back();
    stack.pop_back();
    for (int64_t n : nodes_[i].succ) {
      if (n == t) return true;
      if (!seen[n]) {
        // Marked when pushed, not when popped, so a node with several producers is stacked once
        // and cycles end.
        seen[n] = 1;
        stack.push_back(n);
      }
    }
  }
  return false;
}

std::vector<std::string> OpGraph::isolates() const {
  std::vector<std::string> out;
  for (const auto &n : nodes_)
    if (n.alive && n.succ.empty() && n.pred.empty()) out.push_back(n.name);
  return out;
}

void OpGraph::copy_into(OpGraph &other) const {
  other.nodes_.clear();
  other.index_.clear();
  other.alive_ = other.edges_ = 0;
  // The copy also refuses the names already held here.
  other.names_ = names_;
  ++other.version_;
  for (const auto &n : nodes_) {
    if (!n.alive) continue;
    other.add_node(n.name, n.attrs);
    // add_node has just set the mark, so the source's own value is put back; back() is that node
    // because other was emptied first.
    other.nodes_.back().added = n.added;
  }
  // Edges wait until every node is in, or add_edge would create endpoints early and upset the node
  // order.
  for (const auto &[p, c] : edges()) other.add_edge(p, c);
}

}  // namespace kestrava
