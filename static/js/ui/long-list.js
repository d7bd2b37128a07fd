// Lists that may hold a whole fleet (thousands of servers) show their entries a page at a time:
// the first page at once and the next one whenever the end of the list scrolls into view
// (x-reveal="showMore()" on an element after the entries). Building thousands of rows at once
// would stall the browser for seconds to minutes.
export const listPageSize = 100;

export function longList() {
  return {
    shownCount: listPageSize,

    // The entries to show of `items`.
    shown(items) {
      return items.length > this.shownCount ? items.slice(0, this.shownCount) : items;
    },

    hasMore(items) {
      return items.length > this.shownCount;
    },

    showMore() {
      this.shownCount += listPageSize;
    },

    // Back to the first page, as after a new search.
    showFirstPage() {
      this.shownCount = listPageSize;
    },
  };
}
