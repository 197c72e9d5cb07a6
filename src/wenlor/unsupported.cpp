// Recognised TensorFlow Lite operators that are not converted: each one is
// reported on standard output and adds nothing to the graph.
#include "importer.hpp"
#include "kestrava/pyhelpers.hpp"

namespace kestrava::wenlor {

namespace {

// Shared handler for the table entries below that need nothing beyond the notice: it passes the
// operator straight to the importer's report_unsupported and reads no input, option or output
// itself. Many operator names map to this one function, so the notice can tell them apart only
// through op. It has internal linkage, so code outside this file can recognise it only through
// is_reporting_handler.
void report(TFLiteImporter &self, const tflite::Operator &op) { self.report_unsupported(op); }

// A custom operator: the name of its output 0, then the report.
void import_CUSTOM(TFLiteImporter &self, const tflite::Operator &op) {
  // The tensor name goes out on a line of its own before the report, so the two stay in this order
  // for anyone reading the log. This extra line is the only difference from report, and the reason
  // CUSTOM has its own handler.
  print_line(self.tensor_name(self.op_output(op, 0)));
  self.report_unsupported(op);
}

}  // namespace

// Does the same as report but has external linkage, so code outside this file can name it as a
// handler. It is a separate function, so is_reporting_handler has to list it beside report.
void import_unknown(TFLiteImporter &self, const tflite::Operator &op) { self.report_unsupported(op); }

// Tells handlers that only report from those that convert, by comparing function addresses;
// nothing is called. It is defined here because report and import_CUSTOM are visible only inside
// this file.
bool is_reporting_handler(OpHandler h) {
  // A null handler counts as reporting too, so a caller may pass an empty entry without testing it
  // first. For example, the handler given for GATHER equals report and yields true, the one for
  // CUSTOM matches the last comparison, and a node-building handler such as import_SPLIT matches
  // none and yields false. A new report-only function must be added to this list, or it will be
  // taken for a converting one; a new table entry that reuses report needs no change here.
  return h == nullptr || h == import_unknown || h == report || h == import_CUSTOM;
}

namespace {

// Reported, not converted: they read nothing.
const HandlerFamily unsupported_family{
    {.name = "DEPTH_TO_SPACE", .fn = HANDLER(report)},
    {.name = "EMBEDDING_LOOKUP", .fn = HANDLER(report)},
    {.name = "HASHTABLE_LOOKUP", .fn = HANDLER(report)},
    {.name = "L2_POOL_2D", .fn = HANDLER(report)},
    {.name = "LOCAL_RESPONSE_NORMALIZATION", .fn = HANDLER(report)},
    {.name = "LSH_PROJECTION", .fn = HANDLER(report)},
    {.name = "LSTM", .fn = HANDLER(report)},
    {.name = "RELU_N1_TO_1", .fn = HANDLER(report)},
    {.name = "RNN", .fn = HANDLER(report)},
    {.name = "SPACE_TO_DEPTH", .fn = HANDLER(report)},
    {.name = "SVDF", .fn = HANDLER(report)},
    {.name = "CONCAT_EMBEDDINGS", .fn = HANDLER(report)},
    {.name = "SKIP_GRAM", .fn = HANDLER(report)},
    {.name = "CALL", .fn = HANDLER(report)},
    {.name = "EMBEDDING_LOOKUP_SPARSE", .fn = HANDLER(report)},
    {.name = "UNIDIRECTIONAL_SEQUENCE_RNN", .fn = HANDLER(report)},
    {.name = "GATHER", .fn = HANDLER(report)},
    {.name = "UNIDIRECTIONAL_SEQUENCE_LSTM", .fn = HANDLER(report)},
    {.name = "BIDIRECTIONAL_SEQUENCE_RNN", .fn = HANDLER(report)},
    {.name = "TOPK_V2", .fn = HANDLER(report)},
    {.name = "LOG_SOFTMAX", .fn = HANDLER(report)},
    {.name = "DELEGATE", .fn = HANDLER(report)},
    {.name = "BIDIRECTIONAL_SEQUENCE_LSTM", .fn = HANDLER(report)},
    {.name = "MAXIMUM", .fn = HANDLER(report)},
    {.name = "ARG_MAX", .fn = HANDLER(report)},
    {.name = "MINIMUM", .fn = HANDLER(report)},
    {.name = "LESS", .fn = HANDLER(report)},
    {.name = "LESS_EQUAL", .fn = HANDLER(report)},
    {.name = "SIN", .fn = HANDLER(report)},  // sine, cosine and ELU: no bxn layer computes them
    {.name = "SPARSE_TO_DENSE", .fn = HANDLER(report)},
    {.name = "TILE", .fn = HANDLER(report)},
    {.name = "EQUAL", .fn = HANDLER(report)},
    {.name = "NOT_EQUAL", .fn = HANDLER(report)},
    {.name = "LOG", .fn = HANDLER(report)},
    {.name = "SUM", .fn = HANDLER(report)},
    {.name = "POW", .fn = HANDLER(report)},
    {.name = "ARG_MIN", .fn = HANDLER(report)},
    {.name = "FAKE_QUANT", .fn = HANDLER(report)},
    {.name = "REDUCE_PROD", .fn = HANDLER(report)},
    {.name = "LOGICAL_OR", .fn = HANDLER(report)},
    {.name = "ONE_HOT", .fn = HANDLER(report)},
    {.name = "LOGICAL_AND", .fn = HANDLER(report)},
    {.name = "LOGICAL_NOT", .fn = HANDLER(report)},
    {.name = "REDUCE_MIN", .fn = HANDLER(report)},
    {.name = "FLOOR_DIV", .fn = HANDLER(report)},
    {.name = "REDUCE_ANY", .fn = HANDLER(report)},
    {.name = "ZEROS_LIKE", .fn = HANDLER(report)},
    {.name = "FLOOR_MOD", .fn = HANDLER(report)},
    {.name = "RANGE", .fn = HANDLER(report)},
    {.name = "UNIQUE", .fn = HANDLER(report)},
    {.name = "CEIL", .fn = HANDLER(report)},
    {.name = "REVERSE_V2", .fn = HANDLER(report)},
    {.name = "ADD_N", .fn = HANDLER(report)},
    {.name = "GATHER_ND", .fn = HANDLER(report)},
    {.name = "COS", .fn = HANDLER(report)},
    {.name = "WHERE", .fn = HANDLER(report)},
    {.name = "RANK", .fn = HANDLER(report)},
    {.name = "ELU", .fn = HANDLER(report)},
    {.name = "REVERSE_SEQUENCE", .fn = HANDLER(report)},
    {.name = "MATRIX_DIAG", .fn = HANDLER(report)},
    {.name = "MATRIX_SET_DIAG", .fn = HANDLER(report)},
    {.name = "ROUND", .fn = HANDLER(report)},
    {.name = "IF", .fn = HANDLER(report)},
    {.name = "WHILE", .fn = HANDLER(report)},
    {.name = "NON_MAX_SUPPRESSION_V4", .fn = HANDLER(report)},
    {.name = "NON_MAX_SUPPRESSION_V5", .fn = HANDLER(report)},
    {.name = "SCATTER_ND", .fn = HANDLER(report)},
    {.name = "DENSIFY", .fn = HANDLER(report)},
    {.name = "SEGMENT_SUM", .fn = HANDLER(report)},
    {.name = "BATCH_MATMUL", .fn = HANDLER(report)},
    {.name = "CUSTOM", .fn = HANDLER(import_CUSTOM)},
};

}  // namespace

}  // namespace kestrava::wenlor
