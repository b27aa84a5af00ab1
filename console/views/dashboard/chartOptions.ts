import { axisLabel } from '../../utils/dashboard'

/** Colours the charts take from the theme tokens (axis text and lines). */
export interface ChartTheme {
  axisText: string
  axisLine: string
  splitLine: string
}

const TOOLTIP = {
  trigger: 'axis' as const,
  backgroundColor: '#1d2129',
  borderColor: '#1d2129',
  textStyle: { color: '#ffffff' },
}

function axes(theme: ChartTheme, categories: string[]) {
  return {
    xAxis: {
      type: 'category' as const,
      data: categories,
      axisTick: { show: false },
      axisLine: { lineStyle: { color: theme.axisLine } },
      axisLabel: { color: theme.axisText },
    },
    yAxis: {
      type: 'value' as const,
      minInterval: 1,
      axisLabel: { color: theme.axisText },
      splitLine: { lineStyle: { color: theme.splitLine } },
    },
  }
}

/** Tenant trend: straight 1.6 px line in #165dff with 4 px circular markers. */
export function trendOption(theme: ChartTheme, dates: string[], counts: number[]) {
  const a = axes(theme, dates)
  return {
    animation: true,
    grid: { left: 40, right: 20, top: 20, bottom: 30, containLabel: true },
    tooltip: TOOLTIP,
    xAxis: a.xAxis,
    yAxis: a.yAxis,
    series: [
      {
        type: 'line' as const,
        data: counts,
        smooth: false,
        symbol: 'circle',
        symbolSize: 4,
        lineStyle: { width: 1.6, color: '#165dff' },
        itemStyle: { color: '#165dff' },
      },
    ],
  }
}

/** Platform distribution: smoothed 2 px line in #6366f1, 6 px markers, gradient area, every label at 35°. */
export function distributionOption(theme: ChartTheme, names: string[], counts: number[]) {
  const a = axes(theme, names)
  return {
    animation: true,
    grid: { left: 40, right: 20, top: 20, bottom: 10, containLabel: true },
    tooltip: TOOLTIP,
    xAxis: {
      ...a.xAxis,
      axisLabel: { ...a.xAxis.axisLabel, interval: 0, rotate: 35, formatter: (v: string) => axisLabel(v) },
    },
    yAxis: a.yAxis,
    series: [
      {
        type: 'line' as const,
        data: counts,
        smooth: true,
        symbol: 'circle',
        symbolSize: 6,
        lineStyle: { width: 2, color: '#6366f1' },
        itemStyle: { color: '#6366f1' },
        areaStyle: {
          color: {
            type: 'linear',
            x: 0,
            y: 0,
            x2: 0,
            y2: 1,
            colorStops: [
              { offset: 0, color: 'rgba(99, 102, 241, 0.3)' },
              { offset: 1, color: 'rgba(99, 102, 241, 0)' },
            ],
          },
        },
      },
    ],
  }
}
