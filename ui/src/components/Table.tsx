import type { ComponentChildren } from "preact";
import { useState } from "preact/hooks";
import { t } from "../i18n";

// One column of a table: its heading and how a row fills its cell.
export interface Column<T> {
  head: ComponentChildren;
  cell: (row: T) => ComponentChildren;
  class?: string; // of the cell: "small", "nowrap", "actions"
}

// Which part of a list is asked for. A list paged on the server sends these
// with its request (offset and limit, or the cursor the last reply gave).
export interface PageRequest {
  offset: number;
  limit: number;
  cursor?: string;
}

// One page of rows and what is known about the rest: the total when the
// source counts, else whether a next page exists (a cursor reply).
export interface Page<T> {
  rows: T[];
  offset: number;
  limit: number;
  total: number | null;
  nextCursor?: string;
}

export interface Paging {
  request: PageRequest;
  // The page of a list held whole in the client.
  slice<T>(items: T[]): Page<T>;
  // A page as a server sent it.
  served<T>(rows: T[], total: number | null, nextCursor?: string): Page<T>;
  next(page: Page<unknown>): void;
  back(): void;
  first(): void;
}

export const PAGE_SIZE = 50;

// Where the reader is in a list. Today every screen loads its whole list and
// pages it here (`slice`); a screen whose source pages on the server sends
// `request` with its fetch, lists `request` among its poll's dependencies and
// hands the reply to `served`. The table and its pager stay as they are. The
// requests already walked are kept, so a cursor source can page back too.
export function usePaging(limit = PAGE_SIZE): Paging {
  const [walk, setWalk] = useState<PageRequest[]>([{ offset: 0, limit }]);
  const request = walk[walk.length - 1];
  return {
    request,
    next(page) {
      setWalk([...walk, { offset: page.offset + page.limit, limit: page.limit, cursor: page.nextCursor }]);
    },
    back() {
      if (walk.length > 1) setWalk(walk.slice(0, -1));
    },
    first() {
      if (walk.length > 1) setWalk([{ offset: 0, limit }]);
    },
    slice<T>(items: T[]): Page<T> {
      // A list that shrank under the reader shows its last page.
      const last = items.length === 0 ? 0 : Math.floor((items.length - 1) / request.limit) * request.limit;
      const offset = Math.min(request.offset, last);
      return { rows: items.slice(offset, offset + request.limit), offset, limit: request.limit, total: items.length };
    },
    served<T>(rows: T[], total: number | null, nextCursor?: string): Page<T> {
      return { rows, offset: request.offset, limit: request.limit, total, nextCursor };
    },
  };
}

function hasNext(p: Page<unknown>): boolean {
  if (p.total !== null) return p.offset + p.limit < p.total;
  return p.nextCursor !== undefined || p.rows.length === p.limit;
}

// A table with a header, its rows, a line shown when there are none, and a
// pager when the list is longer than a page.
export function Table<T>({
  testid,
  columns,
  page,
  paging,
  rowKey,
  rowAttrs,
  empty,
}: {
  testid: string;
  columns: Column<T>[];
  page: Page<T>;
  paging?: Paging;
  rowKey: (row: T) => string;
  rowAttrs?: (row: T) => Record<`data-${string}`, string>; // marks for tests and styles
  empty?: ComponentChildren;
}) {
  if (page.rows.length === 0 && page.offset === 0)
    return (
      <p class="muted" data-testid={`${testid}-empty`}>
        {empty ?? t("暂无数据")}
      </p>
    );
  return (
    <div class="stack tight">
      <div class="table-wrap">
        <table data-testid={testid}>
          <thead>
            <tr>
              {columns.map((c, i) => (
                <th key={i}>{c.head}</th>
              ))}
            </tr>
          </thead>
          <tbody>
            {page.rows.map((row) => (
              <tr key={rowKey(row)} {...(rowAttrs?.(row) ?? {})}>
                {columns.map((c, i) => (
                  <td key={i} class={c.class}>
                    {c.cell(row)}
                  </td>
                ))}
              </tr>
            ))}
          </tbody>
        </table>
      </div>
      {paging && <Pager page={page} paging={paging} testid={testid} />}
    </div>
  );
}

function Pager<T>({ page, paging, testid }: { page: Page<T>; paging: Paging; testid: string }) {
  const next = hasNext(page);
  if (page.offset === 0 && !next) return null;
  const from = page.offset + 1;
  const to = page.offset + page.rows.length;
  return (
    <div class="row pager" data-testid={`${testid}-pager`}>
      <button type="button" disabled={page.offset === 0} onClick={paging.back}>
        {t("上一页")}
      </button>
      <span class="muted small">
        {page.total !== null ? t("第 {from}–{to} 条，共 {n} 条", { from, to, n: page.total }) : t("第 {from}–{to} 条", { from, to })}
      </span>
      <button
        type="button"
        disabled={!next}
        onClick={() => paging.next(page)}
      >
        {t("下一页")}
      </button>
    </div>
  );
}
