// Checks of an NNEF model's files that the loader makes before it reads
// them (model_checks.cpp): where a tensor file really lies.
#pragma once

#include <sys/stat.h>

#include <string>
#include <unordered_map>

namespace kestrava::dulmark {

// ValueError naming variable `tensor` and its `label` when `file` (the
// label's file under `directory`), with every symbolic link on its way
// resolved, lies outside `directory` (resolved too): a link in the model
// directory must not make the converter read, and write into its output,
// a file from elsewhere. A link that stays inside the directory is fine.
// `root` is real_directory(directory), found once for all the model's files;
// `real_dirs` keeps the real paths of the directories the files lie in;
// `looked` is the file's lstat where the caller has it.
void check_tensor_file_inside(const std::string &root, const std::string &file, const std::string &tensor,
                              const std::string &label, std::unordered_map<std::string, std::string> &real_dirs,
                              const struct stat *looked = nullptr);
std::string real_directory(const std::string &directory);

}  // namespace kestrava::dulmark
