// A project's MCP client file (.mcp.json): the one server entry "tarvox" with the loopback address
// and the bearer token of the endpoint the editor extension serves, its writer and reader, the new
// token of an endpoint and the choice of a free port.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/core/error.h"
#include "internal/projects/manifest.h"

namespace projects {

/// The ports a project's endpoint may use, both included.
inline constexpr int kFirstTarvoxMCPPort = 39188;
inline constexpr int kLastTarvoxMCPPort = 39299;

/// One server of the MCP client file; the program writes only headers, type and url.
struct MCPServer {
  std::string Type;                            // type
  std::string URL;                             // url
  std::string Command;                         // command
  std::vector<std::string> Args;               // args
  std::map<std::string, std::string> Env;      // env
  std::map<std::string, std::string> Headers;  // headers
};

struct MCPFile {
  std::map<std::string, MCPServer> MCPServers;  // mcpServers
};

/// The file as a typed decoder reads it: the record keys (mcpServers, url, headers, ...) match
/// ignoring case, the server and header names exactly; unknown keys are skipped; a value of the
/// wrong type is an error.
core::Result<MCPFile> DecodeMCPFile(std::string_view bytes);

/// "http://127.0.0.1:<port>/mcp".
std::string TarvoxMCPURL(int port);
/// Whether the address is one the editor extension serves for a project: exactly TarvoxMCPURL of a
/// port of the range. An endpoint found in a project's files is kept only when it is such an
/// address; any other (another host, a remote server) would have the agents pre-approve and call
/// a server the project does not own.
bool IsTarvoxMCPURL(std::string_view url);
/// The port of an address IsTarvoxMCPURL accepts; none for any other.
std::optional<int> TarvoxMCPURLPort(std::string_view url);

/// The text of .mcp.json: {"mcpServers":{"tarvox":{"headers":{"Authorization":"Bearer <token>"},
/// "type":"http","url":<url>}}}, keys sorted, two blanks of indentation, one final line feed.
std::string RenderClaudeProjectMCPConfig(const std::string& url, const std::string& token);

struct TarvoxMCPConfig {
  std::string URL;
  std::string Token;
};

/// The manifest's MCP client file relative to the project folder: its mcpConfig, trimmed
/// (".mcp.json" when empty), slashes as backslashes. An absolute name, or one holding "../" (either
/// slash), is refused with ".zkproj 的 mcpConfig 路径无效".
core::Result<std::string> MCPConfigEntry(const Manifest& manifest);
/// The tarvox entry of an MCP client file's bytes: DecodeMCPFile, then TarvoxMCPConfigOf.
core::Result<TarvoxMCPConfig> ParseTarvoxMCPConfig(std::string_view bytes);

/// The tarvox entry of the project's MCP client file: the manifest's mcpConfig (trimmed; ".mcp.json"
/// when empty) below the folder. An absolute name, or one holding "../" (either slash), is refused
/// with ".zkproj 的 mcpConfig 路径无效"; read and decoding errors come as they are; a missing entry
/// or blank url gives ".mcp.json 缺少 tarvox MCP 配置", an empty token ".mcp.json 缺少 tarvox MCP
/// Authorization". The token is the Authorization header without a leading "Bearer " (exactly so).
core::Result<TarvoxMCPConfig> ReadTarvoxMCPConfig(std::string_view folder, const Manifest& manifest);
/// The tarvox entry of a decoded MCP client file, by the rules of ReadTarvoxMCPConfig after the
/// file was read (pure code, mcp_file.cpp, as are the reader and the writer of the file).
core::Result<TarvoxMCPConfig> TarvoxMCPConfigOf(const MCPFile& file);

/// The port an address reserves: an http or https address of the host 127.0.0.1 with a decimal
/// port up to 65535; none for any other.
std::optional<int> LoopbackPort(std::string_view address);
/// The port a project has recorded: its MCP client file's address when the file's tarvox entry
/// reads (`config`), else the endpoint of the first entry of an old manifest's configTools, when
/// that is an address LoopbackPort takes.
std::optional<int> RecordedTarvoxMCPPort(const Manifest& manifest, const core::Result<TarvoxMCPConfig>& config);

/// A new bearer token: 32 random bytes as 64 lower-case hexadecimal digits. No random bytes:
/// "生成 MCP 访问令牌失败：<cause>".
core::Result<std::string> NewMCPToken(const TimeAndRandom& src = {});

/// The ports that the projects directly below the roots have recorded (the folders ScanRoot takes):
/// each subfolder's manifest,
/// then its MCP client file, else the endpoint of the first entry of an old manifest's configTools.
/// Only http(s) addresses of the host 127.0.0.1 with a decimal port count (LoopbackPort). Unreadable roots, folders
/// and files only mean fewer ports.
/// With `ignored` given, the project folder it names (compared as the system resolves both) adds
/// nothing: the ports that other projects than that one have.
/// `listed` are project folders themselves (the project list's entries, wherever they lie), each
/// read the same way: a project kept outside every root counts as well.
std::set<int> AllocatedTarvoxMCPPorts(const std::vector<std::string>& roots, std::string_view ignored = {},
                                      const std::vector<std::string>& listed = {});

/// Whether a TCP listener can be opened at 127.0.0.1:<port> now; it is closed again at once. The
/// socket asks for no address reuse, so a port another socket holds counts as busy.
bool CanListenOnLoopback(int port);

}  // namespace projects
