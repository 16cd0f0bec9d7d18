import type { ComponentChildren } from "preact";
import { useState } from "preact/hooks";
import { t } from "../i18n";

// One column of a table: its heading and how a row fills its cell.
export interface Column<T> {
  head: ComponentChildren;
  cell: (row: T) => ComponentChildren;
  class?: string; // of the cell: "small", "nowrap", "actions"
  sort?: string; // the server's sort field: clicking the heading sorts by it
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
  // Starts again at the first page with another page size.
  setLimit(limit: number): void;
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
export function usePaging(initial = PAGE_SIZE): Paging {
  const [walk, setWalk] = useState<PageRequest[]>([{ offset: 0, limit: initial }]);
  const request = walk[walk.length - 1];
  const limit = walk[0].limit;
  return {
    request,
    setLimit(n) {
      setWalk([{ offset: 0, limit: n }]);
    },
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
  sort,
}: {
  testid: string;
  columns: Column<T>[];
  page: Page<T>;
  paging?: Paging;
  sort?: ListControl; // headings with a sort field sort the list on the server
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
                <th key={i} aria-sort={sort && c.sort ? sortState(sort.sort, c.sort) : undefined}>
                  {sort && c.sort ? (
                    <button type="button" class="sort" data-testid={`sort-${c.sort}`} onClick={() => sort.toggleSort(c.sort!)}>
                      {c.head}
                      <span class="muted">{sortMark(sort.sort, c.sort)}</span>
                    </button>
                  ) : (
                    c.head
                  )}
                </th>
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

function sortState(sort: string, field: string): "ascending" | "descending" | "none" {
  if (sort === field) return "ascending";
  if (sort === `-${field}`) return "descending";
  return "none";
}

function sortMark(sort: string, field: string): string {
  const s = sortState(sort, field);
  return s === "ascending" ? " ▲" : s === "descending" ? " ▼" : "";
}

export const PAGE_SIZES = [20, 50, 100, 200];

// A list paged, searched, filtered and sorted on the server: the query
// string of the page to fetch, and setters that start again at its first
// page. Give `key` to the poll's dependencies so that a change fetches at
// once; the poll keeps the reader's place.
export interface ListControl {
  paging: Paging;
  q: string;
  sort: string; // field, "-" before it for descending
  filters: Record<string, string>;
  setQ(q: string): void;
  toggleSort(field: string): void;
  setSort(sort: string): void;
  setFilter(name: string, value: string): void;
  // "limit=…&offset=…&q=…&sort=…&<filter>=…", empty values left out.
  query(): string;
  key: string;
}

export function useListControl(defaultSort: string, filters: Record<string, string> = {}): ListControl {
  const paging = usePaging();
  const [q, setQState] = useState("");
  const [sort, setSortState] = useState(defaultSort);
  const [values, setValues] = useState<Record<string, string>>(filters);
  const query = () => {
    const p = new URLSearchParams();
    p.set("limit", String(paging.request.limit));
    p.set("offset", String(paging.request.offset));
    if (q.trim()) p.set("q", q.trim());
    if (sort) p.set("sort", sort);
    for (const [k, v] of Object.entries(values)) if (v) p.set(k, v);
    return p.toString();
  };
  return {
    paging,
    q,
    sort,
    filters: values,
    setQ(v) {
      setQState(v);
      paging.first();
    },
    toggleSort(field) {
      setSortState(sort === field ? `-${field}` : field);
      paging.first();
    },
    setSort(v) {
      setSortState(v);
      paging.first();
    },
    setFilter(name, value) {
      setValues({ ...values, [name]: value });
      paging.first();
    },
    query,
    key: query(),
  };
}

// The search box and page size picker of a server-paged list, with the
// list's own filters as children.
export function ListControls({ testid, list, children, placeholder }: { testid: string; list: ListControl; children?: ComponentChildren; placeholder?: string }) {
  return (
    <div class="row wrap list-controls" data-testid={`${testid}-controls`}>
      <input
        type="search"
        value={list.q}
        placeholder={placeholder ?? t("搜索")}
        aria-label={t("搜索")}
        data-testid={`${testid}-search`}
        onInput={(e) => list.setQ(e.currentTarget.value)}
      />
      {children}
      <label class="inline small">
        {t("每页")}
        <select
          value={String(list.paging.request.limit)}
          data-testid={`${testid}-size`}
          onChange={(e) => list.paging.setLimit(Number(e.currentTarget.value))}
        >
          {PAGE_SIZES.map((n) => (
            <option key={n} value={String(n)}>
              {n}
            </option>
          ))}
        </select>
      </label>
    </div>
  );
}
