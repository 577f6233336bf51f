// Plugin documentation: the manifest's declaration, the package-time check,
// the parser of the restricted Markdown dialect, the link check, the choice
// of a locale and the documentation view of an installed package.
//
//   SONAVEL_ASSIGN_OR_RETURN(pluginpkg::DocView view,
//       pluginpkg::ReadDocumentation(manifestBytes, readMember, "ru_RU"));
//   if (view.Doc) render(*view.Doc);      // blocks and spans, never HTML
//   if (!view.LinkURL.empty()) offerLink(view.LinkURL);
//
// The dialect: paragraphs, headings of levels 1 to 3 ("# ", "## ", "### "),
// bullet ("- ") and numbered ("1. " to "999. ") items with one level of
// nesting (two blanks), bold text ("**...**"), inline code (`...`) and links
// ("[label](https://...)"); a backslash escapes \ ` * [ ] ( ) < > # - . !.
// Everything else Markdown knows (images, HTML and angle brackets, single-
// star emphasis, code blocks, quotes, trailing blanks, tabs, carriage
// returns) fails the whole document instead of being shown literally.
//
// Errors: the package Error, and ErrNoDocumentation.
//   "schema" DOC1     manifest not an object, or a bad declaration
//   "semantic" DOC2   an embedded entry names the wrong or a missing member,
//                     or a docs/ member no entry names
//   "semantic" DOC3   a declared web link fails CheckLink
//   "document" DOC4   over 32768 bytes, invalid UTF-8, a forbidden code point
//   "document" DOC5   a construct outside the dialect, an empty item, heading
//                     or bold text, no block at all
//   "document" DOC6   over 2000 nodes or 32 links, an item indented by 4+
//   "document" DOC7   a link in a document fails CheckLink
//
// Thread safety: pure functions; ReadDocumentation calls `read` on the
// caller's thread.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "pluginpkg/documents.h"

namespace sonavel::pluginpkg {

// The manifest has no "documentation" member.
inline const base::ErrorId ErrNoDocumentation{"pluginpkg: no documentation"};

using BlockKind = std::string;  // "paragraph", "heading", "bullet", "number"
using SpanKind = std::string;   // "text", "bold", "link", "code"

struct Span {
  SpanKind Kind;
  std::string Text;
  std::string URL;  // links only
  bool operator==(const Span&) const = default;
};

struct Block {
  BlockKind Kind;
  int Level = 0;  // 1..3 for a heading
  int Depth = 0;  // 0 or 1 for a list item
  std::vector<Span> Spans;
  bool operator==(const Block&) const = default;
};

struct Document {
  std::vector<Block> Blocks;
};

// What the documentation window shows.
struct DocView {
  std::string Locale;  // of the document; empty when the package embeds none
  std::optional<Document> Doc;
  std::string LinkLocale;  // the chosen web link; empty when none or it fails CheckLink
  std::string LinkURL;
};

// The declaration of a manifest's bytes. Errors: parseDoc's, "schema" DOC1,
// ErrNoDocumentation.
base::Result<docDecl> manifestDocs(std::string_view manifestBytes);
// The package-time check against the package's members (name -> bytes).
base::Result<void> checkDocumentation(const docDecl& decl,
                                      const std::map<std::string, std::string>& members);
base::Result<Document> ParseDocument(std::string_view bytes);
// An HTTPS address on a lower-case host name of two or more labels, no port
// or user, at most 512 bytes, host at most 253, at most one "#", every "%"
// escape of a printable byte.
bool CheckLink(std::string_view address);
// The locale to show for a requested interface language ("ru_RU"): the
// request itself, its language, "en", else the smallest available; "" when
// none is available.
std::string ResolveLocale(const std::vector<std::string>& available, std::string_view requested);
// Reads one package member; an error ends ReadDocumentation.
using ReadMember = std::function<base::Result<std::string>(std::string_view name)>;
base::Result<DocView> ReadDocumentation(std::string_view manifestBytes, const ReadMember& read,
                                        std::string_view language);

}  // namespace sonavel::pluginpkg
