// The integration guide, kept as Markdown and rendered to HTML with cmark.
#include <cmark.h>

#include <cstdlib>

#include "core.hpp"

namespace vs {

namespace {

Response guide(App& app, const Request& req) {
  app.authenticate(req);
  auto st = app.db.prepare("SELECT markdown, updated_at FROM docs WHERE id = 1");
  if (!st.step()) refuse(404, "接入文档不存在");
  std::string md = st.text(0);
  // CMARK_OPT_SAFE is the default in cmark ≥ 0.29: raw HTML and javascript: links are left out.
  char* html = cmark_markdown_to_html(md.data(), md.size(), CMARK_OPT_DEFAULT);
  std::string out = html ? html : "";
  std::free(html);
  return json_response({{"html", out}, {"updated_at", time_text(st.i64(1))}});
}

}  // namespace

void register_docs(App& app) { app.add("GET", "/api/desktop/docs/guide", guide); }

}  // namespace vs
