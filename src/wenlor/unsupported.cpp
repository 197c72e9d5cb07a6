// Recognised TensorFlow Lite operators that are not converted: each one is
// reported on standard output and adds nothing to the graph.
#include "importer.hpp"
#include "kestrava/pyhelpers.hpp"

namespace kestrava::wenlor {

namespace {

void report(TFLiteImporter &self, const tflite::Operator &op) { self.report_unsupported(op); }

// A custom operator: the name of its output 0, then the report.
void import_CUSTOM(TFLiteImporter &self, const tflite::Operator &op) {
  print_line(self.tensor_name(self.op_output(op, 0)));
  self.report_unsupported(op);
}

}  // namespace

void import_unknown(TFLiteImporter &self, const tflite::Operator &op) { self.report_unsupported(op); }

bool is_reporting_handler(OpHandler h) {
  return h == nullptr || h == import_unknown || h == report || h == import_CUSTOM;
}

const std::vector<OpHandlerEntry> &unsupported_handlers() {
  static const std::vector<OpHandlerEntry> table = {
      {"DEPTH_TO_SPACE", report},
      {"EMBEDDING_LOOKUP", report},
      {"HASHTABLE_LOOKUP", report},
      {"L2_POOL_2D", report},
      {"LOCAL_RESPONSE_NORMALIZATION", report},
      {"LSH_PROJECTION", report},
      {"LSTM", report},
      {"RELU_N1_TO_1", report},
      {"RNN", report},
      {"SPACE_TO_DEPTH", report},
      {"SVDF", report},
      {"CONCAT_EMBEDDINGS", report},
      {"SKIP_GRAM", report},
      {"CALL", report},
      {"EMBEDDING_LOOKUP_SPARSE", report},
      {"UNIDIRECTIONAL_SEQUENCE_RNN", report},
      {"GATHER", report},
      {"UNIDIRECTIONAL_SEQUENCE_LSTM", report},
      {"BIDIRECTIONAL_SEQUENCE_RNN", report},
      {"TOPK_V2", report},
      {"LOG_SOFTMAX", report},
      {"DELEGATE", report},
      {"BIDIRECTIONAL_SEQUENCE_LSTM", report},
      {"MAXIMUM", report},
      {"ARG_MAX", report},
      {"MINIMUM", report},
      {"LESS", report},
      {"GREATER", report},
      {"GREATER_EQUAL", report},
      {"LESS_EQUAL", report},
      {"SELECT", report},
      {"SIN", report},  // sine, cosine and ELU: no bxn layer computes them
      {"SPARSE_TO_DENSE", report},
      {"TILE", report},
      {"EQUAL", report},
      {"NOT_EQUAL", report},
      {"LOG", report},
      {"SUM", report},
      {"RSQRT", report},
      {"POW", report},
      {"ARG_MIN", report},
      {"FAKE_QUANT", report},
      {"REDUCE_PROD", report},
      {"REDUCE_MAX", report},
      {"LOGICAL_OR", report},
      {"ONE_HOT", report},
      {"LOGICAL_AND", report},
      {"LOGICAL_NOT", report},
      {"REDUCE_MIN", report},
      {"FLOOR_DIV", report},
      {"REDUCE_ANY", report},
      {"SQUARE", report},
      {"ZEROS_LIKE", report},
      {"FLOOR_MOD", report},
      {"RANGE", report},
      {"SQUARED_DIFFERENCE", report},
      {"UNIQUE", report},
      {"CEIL", report},
      {"REVERSE_V2", report},
      {"ADD_N", report},
      {"GATHER_ND", report},
      {"COS", report},
      {"WHERE", report},
      {"RANK", report},
      {"ELU", report},
      {"REVERSE_SEQUENCE", report},
      {"MATRIX_DIAG", report},
      {"MATRIX_SET_DIAG", report},
      {"ROUND", report},
      {"IF", report},
      {"WHILE", report},
      {"NON_MAX_SUPPRESSION_V4", report},
      {"NON_MAX_SUPPRESSION_V5", report},
      {"SCATTER_ND", report},
      {"SELECT_V2", report},
      {"DENSIFY", report},
      {"SEGMENT_SUM", report},
      {"BATCH_MATMUL", report},
      {"CUSTOM", import_CUSTOM},
  };
  return table;
}

}  // namespace kestrava::wenlor
