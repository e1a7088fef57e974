#pragma once
// The demonstration restaurant: register, hotel name and menu tables, and
// the answers a point-of-sale back end gives to each request.
#include <string>
#include <vector>

namespace tools {

// Writes <home>/TXT with two base-station lines (Com1: terminals 001 and 002,
// Com2: 003 and 004), the hotel name and the menu tables. Text in CP936.
void PrepareRovanRestaurant(const std::string& home);

// Writes <home>/TXT for Dorvik: station 1 on COM3 with terminals 007 and
// 008 (and 009 of another station, which Dorvik leaves out), the hotel name
// and the dish categories for a download.
void PrepareDorvikRestaurant(const std::string& home);

// The documented operator: waiter code 0001 with password 1234 logs in on a
// terminal; any operator with password 1234 logs in to a window.
inline constexpr char kDemoWaiterCode[] = "0001";
inline constexpr char kDemoPassword[] = "1234";

enum class RequestLayout { Rovan, Dorvik };

// The answer file for a request file (lines in CP936): the header echoed,
// then the screen lines. The two programs cut order lines differently.
std::vector<std::string> AnswerRequest(const std::vector<std::string>& request,
                                       RequestLayout layout = RequestLayout::Rovan);

// The verdict line for the window login file DL.Txt.
std::string AnswerWindowLogin(const std::vector<std::string>& request);

}  // namespace tools
