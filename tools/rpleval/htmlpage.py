"""Self-contained HTML pages: tables, and matplotlib figures embedded as PNG."""

from __future__ import annotations

import base64
import html
import io
import math

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

_STYLE = """
body { font-family: sans-serif; margin: 1.5em auto; max-width: 1100px; color: #222; }
h1 { font-size: 1.5em; } h2 { font-size: 1.2em; margin-top: 1.8em; border-bottom: 1px solid #ccc; }
table { border-collapse: collapse; margin: 0.6em 0; font-size: 0.85em; }
th, td { border: 1px solid #ccc; padding: 0.2em 0.5em; text-align: right; }
th { background: #f0f0f0; } td.l, th.l { text-align: left; }
figure { margin: 0.8em 0; } figure img { max-width: 100%; }
figcaption { font-size: 0.85em; color: #555; }
p.note { font-size: 0.85em; color: #555; }
ul.missing li { font-size: 0.9em; }
"""


def esc(x) -> str:
    return html.escape("" if x is None else str(x))


def fmt(v, digits=4) -> str:
    """A figure for a table cell: integers as they are, others to `digits` significant digits."""
    if v is None:
        return "–"
    if isinstance(v, bool):
        return "yes" if v else "no"
    if isinstance(v, float):
        if not math.isfinite(v):
            return "–"
        if v == int(v) and abs(v) < 1e9:
            return str(int(v))
        if abs(v) >= 1000:
            return f"{v:.0f}"
        return f"{v:.{digits}g}"
    return str(v)


def table(header, rows, left=1, cls="", title_rows=None) -> str:
    """An HTML table; the first `left` columns align left; cells may be (text, title)."""
    out = [f'<table class="{esc(cls)}"><thead><tr>']
    out += [f'<th class="{"l" if i < left else ""}">{esc(h)}</th>' for i, h in enumerate(header)]
    out.append("</tr></thead><tbody>")
    for r, row in enumerate(rows):
        title = f' title="{esc(title_rows[r])}"' if title_rows else ""
        out.append(f"<tr{title}>")
        for i, cell in enumerate(row):
            tip = ""
            if isinstance(cell, tuple):
                cell, tip = cell
                tip = f' title="{esc(tip)}"'
            text = cell if isinstance(cell, str) and cell.startswith("<a ") else esc(fmt(cell))
            out.append(f'<td class="{"l" if i < left else ""}"{tip}>{text}</td>')
        out.append("</tr>")
    out.append("</tbody></table>")
    return "".join(out)


def figure(fig, caption: str, name: str) -> str:
    buf = io.BytesIO()
    fig.savefig(buf, format="png", dpi=100, bbox_inches="tight")
    plt.close(fig)
    data = base64.b64encode(buf.getvalue()).decode("ascii")
    return (f'<figure id="fig-{esc(name)}"><img class="plot" alt="{esc(caption)}" '
            f'src="data:image/png;base64,{data}"><figcaption>{esc(caption)}</figcaption></figure>')


def page(title: str, sections: list[tuple[str, str, str]]) -> str:
    """sections: (id, heading, inner HTML)."""
    body = [f"<h1>{esc(title)}</h1>"]
    for sid, heading, inner in sections:
        body.append(f'<section id="{esc(sid)}"><h2>{esc(heading)}</h2>{inner}</section>')
    return ("<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
            f"<title>{esc(title)}</title><style>{_STYLE}</style></head><body>"
            + "\n".join(body) + "</body></html>\n")


def link(href: str, text: str) -> str:
    return f'<a href="{esc(href)}">{esc(text)}</a>'
