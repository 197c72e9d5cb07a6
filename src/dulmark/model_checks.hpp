// Checks of an NNEF model's files that the loader makes before it reads
// them (model_checks.cpp): where a tensor file really lies, and statements
// that name none of their results.
#pragma once

#include <string>

namespace kestrava::dulmark {

// ValueError naming variable `tensor` and its `label` when `file` (the
// label's file under `directory`), with every symbolic link on its way
// resolved, lies outside `directory` (resolved too): a link in the model
// directory must not make the converter read, and write into its output,
// a file from elsewhere. A link that stays inside the directory is fine.
void check_tensor_file_inside(const std::string &directory, const std::string &file, const std::string &tensor,
                              const std::string &label);

// ValueError naming the operation and its line when a statement of the
// graph body gives its results an empty list ("[] = copy_n(c, times = 2);"):
// no NNEF operation gives an empty list of results, so the statement
// contradicts the operation it calls. `text` is the graph text as the
// grammar check gives it (fragment bodies blanked), read from `path`.
void check_result_lists(const std::string &text, const std::string &path);

}  // namespace kestrava::dulmark
