/*
 * Rethrows the exception being handled into catch clauses tried in order, and turns the first
 * match into an ErrorReport of class name, message and fixed box text. Every specific class
 * precedes std::exception, which would otherwise catch them all.
 */
#include "rovan/hub/app_errors.h"

#include <cxxabi.h>

#include <cstdlib>
#include <exception>
#include <filesystem>
#include <ios>
#include <memory>
#include <typeinfo>

namespace rovan {

namespace {
std::string Demangle(const char* name) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> text(abi::__cxa_demangle(name, nullptr, nullptr, &status), std::free);
  return status == 0 && text ? std::string(text.get()) : std::string(name);
}
}  // namespace

ErrorReport DescribeCurrentException() {
  ErrorReport report;
  try {
    // A bare throw rethrows the active exception; with none active it calls std::terminate.
    throw;
  } catch (const DivideByZeroError& e) {
    report = {"DivideByZeroError", e.what(), "除数不能为零!"};
  } catch (const FileOpenError& e) {
    report = {"FileOpenError", e.what(), "文件不能打开!"};
  } catch (const std::filesystem::filesystem_error& e) {
    report = {"filesystem_error", e.what(), "文件不能打开!"};
  } catch (const std::ios_base::failure& e) {
    report = {"ios_base::failure", e.what(), "文件不能打开!"};
  } catch (const ConvertError& e) {
    report = {"ConvertError", e.what(), "非法的类型转换!"};
  } catch (const std::invalid_argument& e) {
    report = {"invalid_argument", e.what(), "非法的类型转换!"};
  } catch (const IndexError& e) {
    report = {"IndexError", e.what(), "数组的下标越界!"};
  } catch (const std::out_of_range& e) {
    report = {"out_of_range", e.what(), "数组的下标越界!"};
  } catch (const DatabaseError& e) {
    report = {"DatabaseError", e.what(), "数据库操作出现错误!"};
  } catch (const std::exception& e) {
    // typeid on the reference yields the dynamic type, so the report names the real class; the
    // empty box text selects the information box.
    report = {Demangle(typeid(e).name()), e.what(), ""};
  } catch (...) {
    report = {"unknown", "unknown error", ""};
  }
  return report;
}

}  // namespace rovan
