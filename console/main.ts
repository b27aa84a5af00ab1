// The page's entry. When index.html's painted login view is shown (no stored session), it is the
// first view: the operator can see it and type into it once its first frame is drawn, and the
// application is fetched and run only after that frame, so that its evaluation does not hold the
// paint back. The login view takes the painted one over when it mounts (views/login/prepaint.ts).
import { afterPaint, markReady } from './ready'
import { prepaintShown, servePrepaint } from './views/login/prepaint'

const start = (): void => void import('./startApp')

if (prepaintShown()) {
  servePrepaint()
  afterPaint(() => {
    markReady()
    start()
  })
} else {
  start()
}
