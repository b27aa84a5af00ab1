// Column widths for a plain <table> that shares out its width as the toolkit's table does with
// `fit`, by style alone: a column with a width keeps it; the width left over goes to the columns
// with a least width, in proportion to it, each rounded down to a pixel and the first taking what
// the rounding leaves; a table narrower than every column's width keeps them and scrolls sideways.
// The widths are read against the table's scroll wrapper, which must be a size container
// (`container-type: inline-size`): 100cqw is the width the table has to fill.

export type ColumnWidth = { width: number } | { minWidth: number }

export interface FitColumns {
  /** The style of each <col>, in order. */
  widths: { width: string }[]
  /** The style of the <table>. */
  table: { width: string; minWidth: string }
}

export function fitColumnWidths(columns: ColumnWidth[]): FitColumns {
  const least = columns.map((c) => ('width' in c ? c.width : c.minWidth))
  const total = least.reduce((a, b) => a + b, 0)
  const flexible = columns.flatMap((c, i) => ('minWidth' in c ? [i] : []))
  const flexTotal = flexible.reduce((a, i) => a + least[i], 0)
  const spare = `max(0px, 100cqw - ${total}px)`
  const share = (i: number) => `round(down, ${spare} * ${least[i]} / ${flexTotal}, 1px)`
  const widths = columns.map((c, i) => {
    if ('width' in c) return { width: `${c.width}px` }
    if (i !== flexible[0]) return { width: `calc(${least[i]}px + ${share(i)})` }
    const others = flexible.slice(1).map((j) => ` - ${share(j)}`).join('')
    return { width: `calc(${least[i]}px + ${spare}${others})` }
  })
  return { widths, table: { width: '100%', minWidth: `${total}px` } }
}
