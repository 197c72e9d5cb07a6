// A zero pad of height and width whose only consumer is a convolution goes
// into that convolution's own padding.
#include "common.hpp"

namespace kestrava::pilvane {

namespace {

// Whether a pad's fill value is zero (no value means zero).
bool zero_fill(const py::dict &pad) {
  if (!pad.contains("value")) return true;
  py::object v = pad["value"];
  if (v.is_none()) return true;
  return steps::numpy().attr("all")(steps::numpy().attr("equal")(v, 0)).cast<bool>();
}

}  // namespace

void ONNXImporter::clean_pad() {
  OpGraph &g = graph();
  std::vector<std::string> folded;
  for (const std::string &name : g.node_names()) {
    py::dict pad = g.record(name);
    if (!passes::key_is(pad, "op", "pad")) continue;
    // A pad the model gives as an output stays, for that output.
    if (passes::list_holds(output_names, name)) continue;
    std::vector<std::string> consumers = g.successors(name);
    if (consumers.size() != 1) continue;
    const std::string &c = consumers[0];
    py::dict conv = g.record(c);
    // A transposed convolution's padding crops its output; zeros added to its
    // input are something else, so such a pad stays.
    if (!passes::key_is(conv, "op", "conv")) continue;
    // Only what a convolution's padding can express is folded: zeros added
    // before and after height and width of a 4-D value, nothing on the batch
    // and channel dimensions, no cropping. Anything else keeps its pad layer.
    std::vector<int64_t> head = int_vector(pad["head"]), tail = int_vector(pad["tail"]);
    if (head.size() != 4 || tail.size() != 4) continue;
    if (head[0] || head[1] || tail[0] || tail[1]) continue;
    if (head[2] < 0 || head[3] < 0 || tail[2] < 0 || tail[3] < 0) continue;
    if (!zero_fill(pad)) continue;
    // The convolution reads the pad as its input and nothing else.
    if (!passes::names(conv, "input", name)) continue;
    bool read_otherwise = false;
    for (auto item : conv) {
      const std::string key = py::str(item.first).cast<std::string>();
      if (key == "input" || passes::is_own_key(key)) continue;
      py::dict one;
      one[item.first] = item.second;
      read_otherwise = read_otherwise || passes::still_names(one, name);
    }
    if (read_otherwise) continue;
    std::vector<int64_t> ch = int_vector(conv["head"]), ct = int_vector(conv["tail"]);
    if (ch.size() != 2 || ct.size() != 2) continue;
    // Sums beyond 64 bits (sizes from the model) leave the pad in place.
    int64_t sum[4];
    try {
      using steps::Checked;
      sum[0] = Checked::add(ch[0], head[2]);
      sum[1] = Checked::add(ch[1], head[3]);
      sum[2] = Checked::add(ct[0], tail[2]);
      sum[3] = Checked::add(ct[1], tail[3]);
    } catch (const steps::SizeOverflow &) {
      continue;
    }
    conv["head"] = int_list({sum[0], sum[1]});
    conv["tail"] = int_list({sum[2], sum[3]});
    std::string producer = passes::text_of(pad, "input");
    conv["input"] = pad["input"];
    g.add_edge(producer, c);
    folded.push_back(name);
  }
  g.remove_nodes_from(folded);
}

}  // namespace kestrava::pilvane
