#pragma once
// Rovan's own error classes. Each maps to the fixed text of the error box
// shown by the program's error handler:
//   DivideByZeroError                          "除数不能为零!"
//   FileOpenError, std::filesystem::filesystem_error, std::ios_base::failure
//                                              "文件不能打开!"
//   ConvertError, std::invalid_argument        "非法的类型转换!"
//   IndexError, std::out_of_range              "数组的下标越界!"
//   DatabaseError                              "数据库操作出现错误!"
// Anything else: an information box "<class name>:<message>".
#include <stdexcept>
#include <string>

namespace rovan {

struct DivideByZeroError : std::runtime_error {
  using std::runtime_error::runtime_error;
};
struct FileOpenError : std::runtime_error {
  using std::runtime_error::runtime_error;
};
struct ConvertError : std::runtime_error {
  using std::runtime_error::runtime_error;
};
struct IndexError : std::runtime_error {
  using std::runtime_error::runtime_error;
};
struct DatabaseError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct ErrorReport {
  std::string className;
  std::string message;
  std::string boxText;  // the fixed text, or empty for the information box
};

// Classifies the exception being handled (call inside a catch block).
ErrorReport DescribeCurrentException();

}  // namespace rovan
