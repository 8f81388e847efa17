/*
 * Turns manifest text into a SourceManifest in two stages. A decoder first walks the parsed JSON
 * and fills the struct through one setter per key, each level of nesting handing its path down so
 * that an error can name the exact field. Validation then runs on the filled struct and stops at
 * the first broken rule. The decoder keeps its type error in a member, which has to be looked at
 * before the manifest is used. A validation failure takes the decoded manifest along as payload, a
 * decoding failure does not.
 */
#include "internal/platform/download/manifest.h"

#include <functional>
#include <optional>

#include <nlohmann/json.hpp>

#include "internal/platform/core/json.h"
#include "internal/platform/core/jsondecode.h"
#include "internal/platform/core/strutil.h"

namespace download {
namespace {

using Json = nlohmann::ordered_json;  // document order: of two keys that fill one field, the later wins

// Decodes with the strictness of a typed JSON decoder: the first type error ends the decoding.
class Decoder : public core::JSONDecoder {
 public:
  // Each setter writes straight into the list element `s` and receives the full path of its value,
  // so a number given as a URL is reported at a place such as artifacts[0].sources[0].url. Kind is
  // stored as written; its spelling is judged only during validation.
  void Sources(const Json& j, const std::string& path, std::vector<Source>& out) {
    List(j, path, out, "[]download.Source", [this](const Json& e, const std::string& p, Source& s) {
      Object(e, p, "download.Source",
             {{"name", [&](const Json& v, const std::string& q) { String(v, q, s.Name); }},
              {"url", [&](const Json& v, const std::string& q) { String(v, q, s.URL); }},
              {"kind", [&](const Json& v, const std::string& q) { String(v, q, s.Kind); }}});
    });
  }

  // Decoded as strictly as the rest: a 1 for supportsRange fails the whole manifest, although
  // validation never looks at these entries.
  void Officials(const Json& j, const std::string& path, std::vector<OfficialDownload>& out) {
    List(j, path, out, "[]download.OfficialDownload",
         [this](const Json& e, const std::string& p, OfficialDownload& d) {
           Object(e, p, "download.OfficialDownload",
                  {{"name", [&](const Json& v, const std::string& q) { String(v, q, d.Name); }},
                   {"url", [&](const Json& v, const std::string& q) { String(v, q, d.URL); }},
                   {"version", [&](const Json& v, const std::string& q) { String(v, q, d.Version); }},
                   {"kind", [&](const Json& v, const std::string& q) { String(v, q, d.Kind); }},
                   {"supportsRange", [&](const Json& v, const std::string& q) { Bool(v, q, d.SupportsRange); }},
                   {"size", [&](const Json& v, const std::string& q) { Int(v, q, d.Size); }},
                   {"sha256", [&](const Json& v, const std::string& q) { String(v, q, d.SHA256); }},
                   {"note", [&](const Json& v, const std::string& q) { String(v, q, d.Note); }}});
         });
  }

  // The keys every downloadable entry shares.
  template <class Entry>
  std::vector<Field> DownloadFields(Entry& e) {
    // The setters hold a reference to `e` and outlive this call, so the returned list may be used
    // only while the entry exists. The callers build and consume it inside the callback for one
    // list element. Any struct passed in needs members with exactly these names and types.
    return {{"file", [&](const Json& v, const std::string& q) { String(v, q, e.File); }},
            {"sha256", [&](const Json& v, const std::string& q) { String(v, q, e.SHA256); }},
            {"size", [&](const Json& v, const std::string& q) { Int(v, q, e.Size); }},
            {"sources", [&](const Json& v, const std::string& q) { Sources(v, q, e.Sources); }},
            {"fallbackUrl", [&](const Json& v, const std::string& q) { String(v, q, e.FallbackURL); }},
            {"officialDownloads", [&](const Json& v, const std::string& q) { Officials(v, q, e.OfficialDownloads); }}};
  }

  // The root path is empty, so a top-level error names the plain key, such as schema. The "int"
  // argument shows up as the type in the error text ("into field schema of type int"), where calls
  // without it report int64.
  void Manifest(const Json& j, SourceManifest& m) {
    Object(j, "", "download.SourceManifest",
           {{"schema", [&](const Json& v, const std::string& q) { Int(v, q, m.Schema, "int"); }},
            {"generatedAt", [&](const Json& v, const std::string& q) { String(v, q, m.GeneratedAt); }},
            {"minimumBytesPerSecond", [&](const Json& v, const std::string& q) { Int(v, q, m.MinimumBytesPerSecond); }},
            {"slowSourceMinSeconds", [&](const Json& v, const std::string& q) { Int(v, q, m.SlowSourceMinSeconds, "int"); }},
            {"slowSourceMaxSeconds", [&](const Json& v, const std::string& q) { Int(v, q, m.SlowSourceMaxSeconds, "int"); }},
            {"fallbackPolicy", [&](const Json& v, const std::string& q) { String(v, q, m.FallbackPolicy); }},
            {"notes",
             [&](const Json& v, const std::string& q) {
               // A null element still takes up a place: ["a", null, "b"] gives three notes, the
               // middle one empty.
               List(v, q, m.Notes, "[]string",
                    [this](const Json& e, const std::string& p, std::string& s) { String(e, p, s); });
             }},
            {"artifacts",
             [&](const Json& v, const std::string& q) {
               List(v, q, m.Artifacts, "[]download.ManifestArtifact",
                    [this](const Json& e, const std::string& p, ManifestArtifact& a) {
                      Object(e, p, "download.ManifestArtifact", DownloadFields(a));
                    });
             }},
            {"extensions",
             [&](const Json& v, const std::string& q) {
               List(v, q, m.Extensions, "[]download.ManifestExtension",
                    [this](const Json& e, const std::string& p, ManifestExtension& x) {
                      // The extension's own keys and the shared download keys must end up in one
                      // table, because Object is given all accepted keys in a single call. The
                      // setters' parameters are called v2 and q2 to keep them apart from the v and
                      // q of the enclosing lambda.
                      std::vector<Field> f = {
                          {"id", [&](const Json& v2, const std::string& q2) { String(v2, q2, x.ID); }},
                          {"version", [&](const Json& v2, const std::string& q2) { String(v2, q2, x.Version); }},
                          {"targetPlatform",
                           [&](const Json& v2, const std::string& q2) { String(v2, q2, x.TargetPlatform); }}};
                      // The temporary list lives until the loop ends, so its elements can be moved
                      // out instead of copied.
                      for (auto& d : DownloadFields(x)) f.push_back(std::move(d));
                      Object(e, p, "download.ManifestExtension", f);
                    });
             }},
            {"applications", [&](const Json& v, const std::string& q) {
               List(v, q, m.Applications, "[]download.ManifestApplication",
                    [this](const Json& e, const std::string& p, ManifestApplication& a) {
                      // Same pattern as for extensions, with the application's own keys first. The
                      // archive text is stored unchecked here; Validate decides whether it is
                      // supported.
                      std::vector<Field> f = {
                          {"id", [&](const Json& v2, const std::string& q2) { String(v2, q2, a.ID); }},
                          {"name", [&](const Json& v2, const std::string& q2) { String(v2, q2, a.Name); }},
                          {"version", [&](const Json& v2, const std::string& q2) { String(v2, q2, a.Version); }},
                          {"releaseNotes", [&](const Json& v2, const std::string& q2) { String(v2, q2, a.ReleaseNotes); }},
                          {"archive", [&](const Json& v2, const std::string& q2) { String(v2, q2, a.Archive); }}};
                      for (auto& d : DownloadFields(a)) f.push_back(std::move(d));
                      Object(e, p, "download.ManifestApplication", f);
                    });
             }}});
  }

};

// The checks every downloadable entry shares (validateManifestDownload).
core::Status validateManifestDownload(const std::string& file, const std::string& sha256, int64_t size,
                                      const std::vector<Source>& sources, const std::string& fallbackURL) {
  // The file name comes first because the later messages begin with it.
  if (core::IsBlank(file)) return core::Fail(core::NewError("manifest file is required"));
  if (core::IsBlank(sha256)) return core::Fail(core::Errorf("{} sha256 is required", file));
  // A size that is absent or null in the JSON is still 0 here, so this rule also catches a missing
  // size.
  if (size <= 0) return core::Fail(core::Errorf("{} size must be positive", file));
  for (const Source& s : sources) {
    if (core::IsBlank(s.URL)) return core::Fail(core::Errorf("{} contains an empty source url", file));
    // Only this copy is normalized: " Range " passes as "range", while the entry keeps its
    // spelling and the message below quotes the kind as it was written.
    const std::string kind = core::ToLowerASCII(core::TrimSpace(s.Kind));
    if (!kind.empty() && kind != "range" && kind != "direct")
      return core::Fail(core::Errorf("{} contains unsupported source kind {}", file, core::Quote(s.Kind)));
  }
  // Required even when mirrors are listed; two good sources do not make up for a blank fallback.
  if (core::IsBlank(fallbackURL)) return core::Fail(core::Errorf("{} fallbackUrl is required", file));
  return {};
}

}  // namespace

core::Status SourceManifest::Validate() const {
  // A missing schema decodes as 0 and fails here, before any entry is looked at. Any positive
  // number is accepted.
  if (Schema <= 0) return core::Fail(core::NewError("manifest schema is required"));
  for (const auto& a : Artifacts)
    if (auto st = validateManifestDownload(a.File, a.SHA256, a.Size, a.Sources, a.FallbackURL); !st) return st;
  for (const auto& e : Extensions) {
    // The id is checked before the shared rules, so an entry lacking both id and file reports the
    // id. An extension's version may stay empty, unlike an application's.
    if (core::IsBlank(e.ID)) return core::Fail(core::NewError("extension id is required"));
    if (auto st = validateManifestDownload(e.File, e.SHA256, e.Size, e.Sources, e.FallbackURL); !st) return st;
  }
  for (const auto& a : Applications) {
    if (core::IsBlank(a.ID)) return core::Fail(core::NewError("application id is required"));
    if (core::IsBlank(a.Version)) return core::Fail(core::Errorf("{} version is required", a.ID));
    // Compared trimmed and in lower case, so " ZIP " counts as "zip"; an empty archive is accepted
    // too.
    const std::string archive = core::ToLowerASCII(core::TrimSpace(a.Archive));
    if (!archive.empty() && archive != "zip")
      return core::Fail(core::Errorf("{} contains unsupported archive {}", a.ID, core::Quote(a.Archive)));
    if (auto st = validateManifestDownload(a.File, a.SHA256, a.Size, a.Sources, a.FallbackURL); !st) return st;
  }
  return {};
}

core::Result<SourceManifest> DecodeSourceManifest(std::string_view text) {
  // Only the first value is read; what follows it is not.
  auto j = core::ParseJSON<Json>(text, {.firstValueOnly = true});
  if (!j) return core::Fail(j.error());
  SourceManifest m;
  Decoder d;
  d.Manifest(*j, m);
  // Has to come before Validate: after a type error the manifest is only partly filled, and
  // validation would then blame a missing field instead of the value that could not be decoded.
  if (d.err) return core::Fail(*d.err);
  if (auto st = m.Validate(); !st) {
    // The error is copied so that the manifest can be attached to it; its text stays the one
    // validation produced.
    core::Error e = st.error();
    e.payload = m;
    return core::Fail(std::move(e));
  }
  return m;
}

}  // namespace download
