// Networks and invitations as the service hands them out.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace network {

struct Network {
  std::string ID;
  std::string Name;
  std::string AdminHumanId;
  std::vector<std::string> MemberHumanIds;
  std::chrono::system_clock::time_point CreatedAt;
};

struct Invitation {
  std::string NetworkID;
  std::string NetworkName;
  std::string Email;
  std::chrono::system_clock::time_point CreatedAt;
};

}  // namespace network
