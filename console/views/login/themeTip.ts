// The theme button's tooltip, loaded when a pointer or the keyboard first reaches the button: the
// tooltip and its positioning engine are the heaviest part of the login view.
import { ElTooltip } from 'element-plus'

export default ElTooltip
