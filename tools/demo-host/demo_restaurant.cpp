/*
 * Writes the demonstration restaurant's exchange files in CP936 and computes the host's answers.
 * The Prepare functions write the station, terminal and menu tables each program reads.
 * AnswerRequest cuts fixed-width fields from a request's data lines with Field and Table, and
 * returns the echoed header followed by screen lines. AnswerWindowLogin checks a window login.
 */
#include "tools/demo-host/demo_restaurant.h"

#include <cstdio>
#include <cstdlib>

#include "platform/cp936.h"
#include "platform/exchange_files.h"

namespace tools {

namespace {
std::string G(const char* utf8) { return platform::Utf8ToCp936(utf8); }

// A fixed-width field of a request line, blanks trimmed.
std::string Field(const std::string& line, size_t at, size_t width) {
  // A start past the line's end, or a field that is all blanks, gives an empty string; Field("0012
  // 04", 5, 2) gives "04".
  if (at >= line.size()) return {};
  std::string field = line.substr(at, width);
  size_t begin = field.find_first_not_of(' ');
  if (begin == std::string::npos) return {};
  return field.substr(begin, field.find_last_not_of(' ') - begin + 1);
}

std::string DishName(const std::string& code) {
  if (code == "00001") return G("宫保鸡丁");
  if (code == "00002") return G("麻婆豆腐");
  if (code == "00003") return G("清蒸鲈鱼");
  // Any other code still gets a name, made from a fixed word and the code, so an order line never
  // lacks a dish.
  return G("菜品") + code;
}
}  // namespace

void PrepareRovanRestaurant(const std::string& home) {
  std::string txt = home + "/TXT";
  platform::WriteLines(txt, "基站.Txt", {"1  Com1", "2  Com2"});
  platform::WriteLines(txt, "点菜机.Txt", {"0011", "0021", "0032", "0042"});
  platform::WriteLines(txt, "酒店名称.Txt", {G("演示酒店")});
  platform::WriteLines(txt, "菜品表.Txt", {G("0001宫保鸡丁    28.00"), G("0002麻婆豆腐    18.00"), G("0003清蒸鲈鱼    68.00")});
  platform::WriteLines(txt, "菜品类别表.Txt", {G("01热菜"), G("02凉菜")});
}

void PrepareDorvikRestaurant(const std::string& home) {
  std::string txt = home + "/TXT";
  platform::WriteLines(txt, "基站.txt", {"1COM3"});
  platform::WriteLines(txt, "点菜机.txt", {"0071", "0081", "0092"});
  // Menu tables for the download: fixed-width rows (name 20; category 3 + 10).
  platform::WriteLines(txt, "酒店名称.txt", {G("演示酒店") + std::string(12, ' ')});
  platform::WriteLines(txt, "菜品类别表.txt", {"001" + G("热菜") + "      ", "002" + G("凉菜") + "      "});
}

// A table number without its leading zeros.
std::string Table(const std::string& field) {
  size_t first = field.find_first_not_of('0');
  // "0012" gives "12"; a field that is all zeros or empty gives "0".
  return first == std::string::npos ? "0" : field.substr(first);
}

std::vector<std::string> AnswerRequest(const std::vector<std::string>& request, RequestLayout layout) {
  if (request.empty()) return {};
  std::vector<std::string> answer{request[0]};
  // The request code is the header's first four characters, blank-padded as in "KT  "; a missing
  // data line reads as empty.
  std::string code = request[0].substr(0, 4);
  std::string data = request.size() > 1 ? request[1] : std::string();
  if (code == "KT  ") {
    answer.push_back(G("开台成功"));
    // KT: table (4), guests (2), waiter (5)
    answer.push_back(G("台号: ") + Table(Field(data, 0, 4)));
    answer.push_back(G("人数: ") + Field(data, 5, 2));
  } else if (code == "DC  ") {
    answer.push_back(G("点菜成功 ") + std::to_string(request.size() - 1) + G(" 道"));
    for (size_t i = 1; i < request.size(); ++i) {
      if (layout == RequestLayout::Rovan) {
        // table (7), dish (5), quantity (4), remark (12), ...
        answer.push_back(DishName(Field(request[i], 8, 5)) + " x" + std::to_string(std::atoi(Field(request[i], 14, 4).c_str())));
      } else {
        // table (12), dish (6), unit (4), name (24), quantity (6), ...
        answer.push_back(DishName(Field(request[i], 14, 5)) + " x" + std::to_string(std::atoi(Field(request[i], 50, 6).c_str())));
      }
    }
    answer.push_back(G("请稍候,厨房已收到"));
  } else if (code == "ZDCX") {
    answer.push_back(G("台号: ") + Table(Field(data, 0, 12)));
    answer.push_back(G("消费金额: 114.00"));
    answer.push_back(G("谢谢惠顾"));
  } else if (code == "DL  ") {
    // DL: terminal (10), waiter code (4), password (8)
    bool accepted = Field(data, 11, 4) == kDemoWaiterCode && Field(data, 16, 8) == kDemoPassword;
    answer.push_back(accepted ? "1 " + G("张三") : std::string("0"));
  } else if (code == "XGMM") {
    answer.push_back("1");
  } else {
    answer.push_back(G("已收到 ") + code);
  }
  return answer;
}

std::string AnswerWindowLogin(const std::vector<std::string>& request) {
  if (request.empty()) return "0";
  std::string line = request[0];
  std::string number = line.substr(0, 5);
  while (!number.empty() && number.back() == ' ') number.pop_back();
  std::string password = line.size() > 5 ? line.substr(5) : std::string();
  // Dorvik pads the password to 8: trailing blanks are not part of it.
  while (!password.empty() && password.back() == ' ') password.pop_back();
  while (!password.empty() && password.front() == ' ') password.erase(0, 1);
  return !number.empty() && password == kDemoPassword ? "1" : "0";
}

}  // namespace tools
