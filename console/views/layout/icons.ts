// Outlined icons the toolkit's set lacks, drawn on a 24-unit grid in the current text colour so
// they sit beside its own icons inside ElIcon.
import { defineComponent, h, type VNode } from 'vue'

function outlined(name: string, draw: () => VNode[], filled = false) {
  return defineComponent({
    name,
    setup() {
      return () =>
        h(
          'svg',
          {
            viewBox: '0 0 24 24',
            width: '1em',
            height: '1em',
            fill: filled ? 'currentColor' : 'none',
            stroke: 'currentColor',
            'stroke-width': 1.8,
            'stroke-linecap': 'round',
            'stroke-linejoin': 'round',
            'aria-hidden': 'true',
          },
          draw(),
        )
    },
  })
}

const p = (d: string, attrs: Record<string, unknown> = {}) => h('path', { d, ...attrs })

export const CloudDownIcon = outlined('CloudDownIcon', () => [
  p('M7 18a4.5 4.5 0 0 1-.6-8.96A6 6 0 0 1 18 8.5a4 4 0 0 1 0 8'),
  p('M12 11v9'),
  p('M9 17l3 3 3-3'),
])

export const CloudUpIcon = outlined('CloudUpIcon', () => [
  p('M7 18a4.5 4.5 0 0 1-.6-8.96A6 6 0 0 1 18 8.5a4 4 0 0 1 0 8'),
  p('M12 20v-9'),
  p('M9 14l3-3 3 3'),
])

export const DatabaseIcon = outlined('DatabaseIcon', () => [
  h('ellipse', { cx: 12, cy: 5.5, rx: 7.5, ry: 2.8 }),
  p('M4.5 5.5v13c0 1.55 3.36 2.8 7.5 2.8s7.5-1.25 7.5-2.8v-13'),
  p('M4.5 12c0 1.55 3.36 2.8 7.5 2.8s7.5-1.25 7.5-2.8'),
])

export const MegaphoneIcon = outlined('MegaphoneIcon', () => [
  p('M3.5 10v4a1 1 0 0 0 1 1H7l8 4.5V4.5L7 9H4.5a1 1 0 0 0-1 1z'),
  p('M7 15l1.2 4.5h2.3L9.6 15.9'),
  p('M18.5 9a4 4 0 0 1 0 6'),
])

export const StopSignIcon = outlined('StopSignIcon', () => [
  p('M8.3 2.8h7.4l5.5 5.5v7.4l-5.5 5.5H8.3l-5.5-5.5V8.3z'),
  p('M8 12h8'),
])

export const UserGroupIcon = outlined('UserGroupIcon', () => [
  h('circle', { cx: 9, cy: 8, r: 3.3 }),
  p('M2.8 20a6.2 6.2 0 0 1 12.4 0'),
  p('M15.5 4.9a3.3 3.3 0 0 1 0 6.2'),
  p('M17.6 14.2A6.2 6.2 0 0 1 21.2 20'),
])

export const UserSwitchIcon = outlined('UserSwitchIcon', () => [
  h('circle', { cx: 10, cy: 7.5, r: 3.5 }),
  p('M3.5 20a6.5 6.5 0 0 1 10-5.5'),
  p('M16 14.5h5.5l-2-2'),
  p('M21.5 18.5H16l2 2'),
])

export const HistoryIcon = outlined('HistoryIcon', () => [
  p('M3.5 12a8.5 8.5 0 1 0 2.5-6'),
  p('M3.5 3.5V7h3.5'),
  p('M12 7.5V12l3 2'),
])

export const BulbIcon = outlined('BulbIcon', () => [
  p('M9 18h6'),
  p('M10 21h4'),
  p('M12 3a6 6 0 0 0-3.6 10.8c.6.5 1 1.2 1 2V16h5.2v-.2c0-.8.4-1.5 1-2A6 6 0 0 0 12 3z'),
])

export const BulbFilledIcon = outlined(
  'BulbFilledIcon',
  () => [
    p('M9 18h6', { fill: 'none' }),
    p('M10 21h4', { fill: 'none' }),
    p('M12 3a6 6 0 0 0-3.6 10.8c.6.5 1 1.2 1 2V16h5.2v-.2c0-.8.4-1.5 1-2A6 6 0 0 0 12 3z'),
  ],
  true,
)

export const ExitIcon = outlined('ExitIcon', () => [
  p('M14 4H6a1.5 1.5 0 0 0-1.5 1.5v13A1.5 1.5 0 0 0 6 20h8'),
  p('M10 12h10'),
  p('M17 9l3 3-3 3'),
])
