// The theme button's tooltip, loaded after the login view is on screen: the tooltip and its
// positioning engine are the heaviest part of the view and matter only once a pointer rests there.
import { ElTooltip } from 'element-plus'

export default ElTooltip
