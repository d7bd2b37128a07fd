/*
 * Compile-time text constants from which requests are put together: a caller such as the firewall
 * code hands one command, one action and one version to MakeRequest.
 */
#pragma once
// The words of quillet requests: commands, actions and protocol versions.

#include <string_view>

namespace orlane::protocol {

// A string_view over a literal needs no construction at start-up and stays valid for the whole
// run; inline keeps one definition however many sources include it.
inline constexpr std::string_view CommandFirewall = "FIREWALL";
inline constexpr std::string_view CommandPackages = "PKGS";
inline constexpr std::string_view CommandSystemInformation = "SYSINFO";
inline constexpr std::string_view CommandSystemManagement = "SYSMGMT";
inline constexpr std::string_view CommandSystemctl = "SYSTEMCTL";
inline constexpr std::string_view CommandWireguard = "WIREGUARD";

// An action has meaning only with its command: FIREWALL goes out with ENABLE, DISABLE or UPDATE.
inline constexpr std::string_view ActionAdd = "ADD";
inline constexpr std::string_view ActionRemove = "REMOVE";
inline constexpr std::string_view ActionUpdate = "UPDATE";
inline constexpr std::string_view ActionList = "LIST";
inline constexpr std::string_view ActionLogs = "LOGS";
inline constexpr std::string_view ActionEnable = "ENABLE";
inline constexpr std::string_view ActionDisable = "DISABLE";
inline constexpr std::string_view ActionStart = "START";
inline constexpr std::string_view ActionStop = "STOP";
inline constexpr std::string_view ActionRestart = "RESTART";
inline constexpr std::string_view ActionReboot = "REBOOT";
inline constexpr std::string_view ActionShutdown = "SHUTDOWN";

// The firewall requests use V2.
inline constexpr std::string_view VersionV2 = "V2";
inline constexpr std::string_view VersionV3 = "V3";

}  // namespace orlane::protocol
